#include "manifest/writer.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <sstream>

#include "manifest/manifest.h"

namespace manifest {
namespace {

constexpr char kNewElementName[] = "PROJECT";
constexpr char kIndent[] = "  ";

// Parsing keeps white space, comments and processing instructions as nodes, so that every
// byte between two siblings belongs to one of them. pugixml decodes references and line ends
// in place, within each value, so offset_debug() still gives positions in the original text.
constexpr unsigned kSpliceParse = pugi::parse_default | pugi::parse_pi | pugi::parse_comments |
                                  pugi::parse_declaration | pugi::parse_doctype |
                                  pugi::parse_ws_pcdata;

// The project name as the updater reads it: the first PName child's trimmed Value.
std::string ProjectName(const pugi::xml_node& project) {
  const pugi::xml_node pname = project.child(kElemName);
  if (!pname) return {};
  return Trim(pname.attribute(kAttrValue).value());
}

// Offset just past the last '>' before `bound`: the end of the markup that precedes the node
// whose offset_debug() is `bound` (only that node's opening "<", "<!--", "<?" or "<![CDATA["
// lies between, none of which holds a '>').
std::size_t EndOfMarkupBefore(std::string_view text, std::size_t bound) {
  const std::size_t gt = text.rfind('>', bound - 1);
  if (gt == std::string_view::npos) throw ManifestEditError("updater.xml: cannot find an element's end");
  return gt + 1;
}

// Parses a manifest for splicing; throws ManifestEditError for one that cannot be edited byte
// for byte. Returns its PROJECTS element.
pugi::xml_node ParseForSplice(std::string_view text, pugi::xml_document& doc) {
  // The updater decodes the body as UTF-8 and replaces invalid bytes; a document it would
  // read differently from what is on disk cannot be edited byte for byte.
  if (!IsUtf8(text)) throw ManifestEditError("updater.xml is not valid UTF-8");
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), kSpliceParse, pugi::encoding_utf8);
  if (!parsed)
    throw ManifestEditError(
        "updater.xml is not well-formed XML: " + std::string(parsed.description()) + " at offset " +
        std::to_string(parsed.offset));
  const pugi::xml_node root = doc.child(kElemProjects);
  if (!root) throw ManifestEditError("updater.xml has no PROJECTS root element");
  return root;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An attribute of a start tag as it lies in the text.
struct AttributeSpan {
  std::string_view name;
  std::size_t value_begin = 0, value_end = 0;  // the value between its quotes
};

// The attributes of the well-formed start tag whose name begins at `at`. Attribute values may
// hold '>', so the tag is read attribute by attribute rather than up to the first '>'.
std::vector<AttributeSpan> StartTagAttributes(std::string_view text, std::size_t at) {
  std::vector<AttributeSpan> attributes;
  std::size_t i = at;
  while (i < text.size() && !IsXmlSpace(text[i]) && text[i] != '/' && text[i] != '>') ++i;
  for (;;) {
    while (i < text.size() && IsXmlSpace(text[i])) ++i;
    if (i >= text.size()) throw ManifestEditError("updater.xml: the root start tag has no end");
    if (text[i] == '/' || text[i] == '>') break;
    const std::size_t name_begin = i;
    while (i < text.size() && !IsXmlSpace(text[i]) && text[i] != '=') ++i;
    AttributeSpan attribute;
    attribute.name = text.substr(name_begin, i - name_begin);
    while (i < text.size() && (IsXmlSpace(text[i]) || text[i] == '=')) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\''))
      throw ManifestEditError("updater.xml: cannot read the root start tag");
    const std::size_t close = text.find(text[i], i + 1);
    if (close == std::string_view::npos)
      throw ManifestEditError("updater.xml: cannot read the root start tag");
    attribute.value_begin = i + 1;
    attribute.value_end = close;
    attributes.push_back(attribute);
    i = close + 1;
  }
  return attributes;
}

// `value` as attribute text within either kind of quotes.
std::string EscapeAttribute(std::string_view value) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string EncodeUrlPath(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x80 && std::isalnum(u) != 0) || c == '-' || c == '.' || c == '_' || c == '~' ||
        c == '/') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::optional<std::string> DecodeUrlPath(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size() || std::isxdigit(static_cast<unsigned char>(path[i + 1])) == 0 ||
        std::isxdigit(static_cast<unsigned char>(path[i + 2])) == 0)
      return std::nullopt;
    out += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

bool IsUtf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t more = 0;
    std::uint32_t min = 0, cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::string ProjectElementText(const ProjectOut& project, std::string_view element_name) {
  pugi::xml_document doc;
  pugi::xml_node p = doc.append_child(std::string(element_name).c_str());
  p.append_child(kElemName).append_attribute(kAttrValue) = project.name.c_str();
  for (const auto& f : project.files) {
    pugi::xml_node e = p.append_child(kElemFile);
    e.append_attribute(kAttrSaveName) = f.SaveName.c_str();
    e.append_attribute(kAttrUrlName) = f.UrlName.c_str();
    e.append_attribute(kAttrHash) = std::to_string(f.Hash).c_str();
    e.append_attribute(kAttrSize) = std::to_string(f.Size).c_str();
    e.append_attribute(kAttrInfo) = f.Info.c_str();
    if (f.Encrypted) e.append_attribute(kAttrEncrypted) = "1";
    if (!f.SHA256.empty()) e.append_attribute(kAttrSHA256) = f.SHA256.c_str();
    if (!f.UrlSHA256.empty()) e.append_attribute(kAttrUrlSHA256) = f.UrlSHA256.c_str();
    for (const PatchEntryOut& patch : f.patches) {
      pugi::xml_node c = e.append_child(kElemPatch);
      c.append_attribute(kAttrBaseHash) = std::to_string(patch.BaseHash).c_str();
      if (!patch.BaseSHA256.empty()) c.append_attribute(kAttrBaseSHA256) = patch.BaseSHA256.c_str();
      c.append_attribute(kAttrUrlName) = patch.UrlName.c_str();
      c.append_attribute(kAttrSize) = std::to_string(patch.Size).c_str();
      if (!patch.UrlSHA256.empty()) c.append_attribute(kAttrUrlSHA256) = patch.UrlSHA256.c_str();
    }
  }
  for (const auto& save_name : project.removed) {
    pugi::xml_node e = p.append_child(kElemFile);
    e.append_attribute(kAttrSaveName) = save_name.c_str();
    e.append_attribute(kAttrAutoDel) = "1";
  }
  if (project.news) p.append_child(kElemNews).append_attribute(kAttrValue) = project.news->c_str();

  std::ostringstream out;
  p.print(out, kIndent, pugi::format_indent, pugi::encoding_utf8, 1);
  std::string printed = out.str();
  // The indent is made of spaces, so every tab left is inside an attribute value. Some
  // pugixml builds write tabs in attributes literally; the reference keeps them tabs.
  std::string text;
  text.reserve(printed.size());
  for (const char c : printed) {
    if (c == '\t')
      text += "&#9;";
    else
      text += c;
  }
  if (text.rfind(kIndent, 0) == 0) text.erase(0, sizeof kIndent - 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string ReplaceProject(std::string_view old_text, const ProjectOut& project,
                           std::vector<std::string>& notes) {
  if (old_text.empty()) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROJECTS>\n" + std::string(kIndent) +
           ProjectElementText(project, kNewElementName) + "\n</PROJECTS>\n";
  }
  pugi::xml_document doc;
  const pugi::xml_node root = ParseForSplice(old_text, doc);

  pugi::xml_node target;
  int same_name = 0;
  for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (ProjectName(child) == project.name) {
      target = child;
      ++same_name;
    }
  }
  if (same_name > 1)
    notes.push_back(std::to_string(same_name - 1) + " earlier project(s) named '" + project.name +
                    "' left as they were; the updater reads only the last one");

  // Where the PROJECTS element's content ends: its closing tag, the last "</" before whatever
  // follows the root element.
  const std::size_t root_bound = root.next_sibling()
                                     ? static_cast<std::size_t>(root.next_sibling().offset_debug())
                                     : old_text.size();
  const std::size_t close = old_text.rfind("</", root_bound - 1);
  const bool self_closing = !root.first_child() &&
                            (close == std::string_view::npos ||
                             old_text.compare(close, 10, "</PROJECTS") != 0 ||
                             close < static_cast<std::size_t>(root.offset_debug()));

  std::string out;
  if (target) {
    const std::size_t start = static_cast<std::size_t>(target.offset_debug()) - 1;
    const std::size_t bound = target.next_sibling()
                                  ? static_cast<std::size_t>(target.next_sibling().offset_debug())
                                  : close;
    const std::size_t end = EndOfMarkupBefore(old_text, bound);
    out.append(old_text.substr(0, start));
    out += ProjectElementText(project, target.name());
    out.append(old_text.substr(end));
  } else if (self_closing) {
    const std::size_t slash = old_text.rfind("/>", root_bound - 1);
    out.append(old_text.substr(0, slash));
    out += ">\n" + std::string(kIndent) + ProjectElementText(project, kNewElementName) +
           "\n</PROJECTS>";
    out.append(old_text.substr(slash + 2));
  } else {
    out.append(old_text.substr(0, close));
    if (close == 0 || old_text[close - 1] != '\n') out += '\n';
    out += kIndent + ProjectElementText(project, kNewElementName) + "\n";
    out.append(old_text.substr(close));
  }
  return out;
}

std::string SetRootAttributes(std::string_view text,
                              const std::vector<std::pair<std::string, std::string>>& attributes) {
  if (text.empty()) throw ManifestEditError("updater.xml is empty");
  pugi::xml_document doc;
  const pugi::xml_node root = ParseForSplice(text, doc);
  const auto at = static_cast<std::size_t>(root.offset_debug());
  if (at == 0 || text[at - 1] != '<' || text.compare(at, 8, "PROJECTS") != 0)
    throw ManifestEditError("updater.xml: cannot find the root start tag");
  const std::vector<AttributeSpan> present = StartTagAttributes(text, at);

  // New attributes go after the last one (or the name); the edits run from the end of the tag
  // backwards, so that the offsets of the earlier ones stay valid.
  std::string out(text);
  std::string added;
  for (const auto& attribute : attributes) {
    const std::string& name = attribute.first;
    const auto found = std::find_if(present.begin(), present.end(),
                                    [&](const AttributeSpan& a) { return a.name == name; });
    if (found == present.end())
      added += " " + name + "=\"" + EscapeAttribute(attribute.second) + "\"";
  }
  const std::size_t insert_at = present.empty() ? at + 8 : present.back().value_end + 1;
  out.insert(insert_at, added);
  for (auto a = present.rbegin(); a != present.rend(); ++a) {
    for (const auto& [name, value] : attributes)
      if (a->name == name)
        out.replace(a->value_begin, a->value_end - a->value_begin, EscapeAttribute(value));
  }
  return out;
}

std::int64_t NextSerial(std::optional<std::int64_t> previous, std::int64_t now) {
  if (!previous) return now;
  if (*previous == std::numeric_limits<std::int64_t>::max())
    throw ManifestEditError("updater.xml: its Serial is the largest number and cannot grow");
  return std::max(*previous + 1, now);
}

}  // namespace manifest
