/*
 * Checks how the text of an update manifest turns into values the updater can use. Small XML texts
 * are built in the tests, parsed by the Manifest constructor and judged through HasProjects,
 * Projects and Find: parts that cannot be used are skipped without an error, while malformed XML
 * and an overlong project raise exceptions. The helpers for single values are tried on their own
 * with tables of text. For patch offers the manifest writer makes the XML, which is then read both
 * by Manifest and by a plain pugixml walk that ignores patches. The tests share no state and can
 * run in any order.
 */
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>

#include "manifest/writer.h"
#include "update/update.h"
#include "update_support.h"

namespace {

using namespace update;
using namespace update::testing_support;

// The two parsers judge the same text apart. A boolean is true for the word true in any case and
// for a whole number other than zero, even one that overflows; the integer is 0 for text that is
// no number or does not fit 64 bits. A leading blank is not skipped, though a plus sign is
// accepted. The rows -873187034 and 3421780262 differ by 4294967296, so they share their low 32
// bits, yet each must come back as written, without wrapping.
TEST(ManifestValues, BooleanAndIntegerText) {
  const struct {
    const char* text;
    bool boolean;
    std::int64_t integer;
  } cases[] = {
      {"1", true, 1},         {"-1", true, -1},       {"0", false, 0},
      {"000", false, 0},      {"True", true, 0},      {"tRuE", true, 0},
      {"False", false, 0},    {"yes", false, 0},      {"", false, 0},
      {" 1", false, 0},       {"+7", true, 7},        {"1.5", false, 0},
      {"-873187034", true, -873187034},
      {"9223372036854775807", true, INT64_MAX},
      {"99999999999999999999", true, 0},  // a number, but too long for 64 bits
      {"3421780262", true, 3421780262},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    EXPECT_EQ(ParseBoolText(c.text), c.boolean);
    EXPECT_EQ(ParseInt64Text(c.text), c.integer);
  }
}

// The folder passed in ends with a slash and the text after the macro starts with a backslash, yet
// the result may hold only one separator there: /opt/app/viewer.exe. A second macro stays as
// literal text. A name without the macro only has its backslashes turned; the folder is not put in
// front of it.
TEST(ManifestValues, TargetPathReplacesTheFirstMacroAndTurnsSeparators) {
  const struct {
    const char* save_name;
    const char* target;
  } cases[] = {
      {"{AppDir}\\viewer.exe", "/opt/app/viewer.exe"},
      {"{AppDir}\\lib\\a.dll", "/opt/app/lib/a.dll"},
      {"{AppDir}\\{AppDir}\\x", "/opt/app/{AppDir}/x"},
      {"C:\\other\\x.dat", "C:/other/x.dat"},
      {"plain.txt", "plain.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetPath(c.save_name, "/opt/app/"), c.target) << c.save_name;
  }
  EXPECT_EQ(FileNamePart("/opt/app/lib/a.dll"), "a.dll");
  EXPECT_EQ(FileNamePart("a.dll"), "a.dll");
  // A tab stands for a line break in stored news, so the final tab must give a line end as well
  // and not be lost.
  EXPECT_EQ(NewsForDisplay("one\ttwo\t"), "one\r\ntwo\r\n");
  EXPECT_EQ(Trim(" \t news \r\n"), "news");
}

TEST(ManifestReader, ProjectsEntriesAndNews) {
  // Four elements stand under the root and two become projects: NoName has no PName and Blank has
  // one that trims to nothing. Release offers six candidates and keeps four: the match on FILE is
  // case-sensitive, which leaves out File, and an entry without a SaveName is passed over. For a
  // repeated PName or PNews the first one counts.
  const std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!-- a comment first -->\n"
      "<PROJECTS>\n"
      " <Release>\n"
      "  <PName Value=\" Viewer 1.x \"/>\n"
      "  <PName Value=\"ignored second name\"/>\n"
      "  <FILE SaveName=\"{AppDir}\\viewer.exe\" UrlName=\"release/viewer.exe\" "
      "Hash=\"-873187034\" Size=\"5000000000\" Info=\"Main program\" Encrypted=\"1\"/>\n"
      "  <MYFILE SaveName=\"{AppDir}\\data\\base.dat\"/>\n"
      "  <PROFILE SaveName=\"{AppDir}\\p.ini\" Hash=\"x\"/>\n"
      "  <File SaveName=\"{AppDir}\\lower.dat\"/>\n"
      "  <FILE UrlName=\"no-save-name\"/>\n"
      "  <FILE SaveName=\"{AppDir}\\old.dll\" AutoDel=\"1\"/>\n"
      "  <PNews Value=\"  first&#9;second  \"/>\n"
      "  <PNews Value=\"ignored\"/>\n"
      " </Release>\n"
      " <NoName><FILE SaveName=\"x\"/></NoName>\n"
      " <Blank><PName Value=\"   \"/></Blank>\n"
      " <Other><PName Value=\"Viewer 2.x\"/><PNews Value=\"  \"/></Other>\n"
      "</PROJECTS>\n";
  const Manifest manifest(xml);
  ASSERT_TRUE(manifest.HasProjects());
  // Fatal on a mismatch, because the lines below index into the list.
  ASSERT_EQ(manifest.Projects().size(), 2u);
  const Project& first = manifest.Projects()[0];
  EXPECT_EQ(first.name, "Viewer 1.x");
  ASSERT_TRUE(first.news.has_value());
  EXPECT_EQ(*first.news, "first\tsecond") << "a character reference keeps its tab";
  ASSERT_EQ(first.files.size(), 4u);
  EXPECT_EQ(first.files[0].element_name, "FILE");
  EXPECT_EQ(first.files[0].UrlName, "release/viewer.exe");
  EXPECT_EQ(first.files[0].Hash, -873187034);
  // 5000000000 is more than 32 bits can hold, so a narrower type for Size would show here.
  EXPECT_EQ(first.files[0].Size, 5000000000);
  EXPECT_EQ(first.files[0].Info, "Main program");
  EXPECT_TRUE(first.files[0].Encrypted);
  EXPECT_EQ(first.files[1].element_name, "MYFILE");
  EXPECT_EQ(first.files[1].Hash, 0);
  EXPECT_EQ(first.files[2].element_name, "PROFILE") << "any name containing FILE is an entry";
  EXPECT_EQ(first.files[2].Hash, 0) << "a Hash that is no number reads as 0";
  EXPECT_TRUE(first.files[3].AutoDel);
  // Blank news trims to an empty string that is still present, which the optional keeps apart from
  // a project without any PNews.
  EXPECT_EQ(manifest.Projects()[1].news, std::optional<std::string>(""));
  // Find hands out a pointer into the manifest's own list, so comparing addresses proves which
  // project was chosen. The pointer is of use only while the manifest lives.
  EXPECT_EQ(manifest.Find("Viewer 2.x"), &manifest.Projects()[1]);
  EXPECT_EQ(manifest.Find("viewer 2.x"), nullptr) << "selection compares exactly";
}

// A carriage return followed by a line feed counts as one break and gives one tab, while two line
// feeds give two. Breaks at either end are trimmed away with the blanks. The values use character
// references because XML turns a literal line break in an attribute into a space before the reader
// could see it.
TEST(ManifestReader, LineBreaksInNewsBecomeTabs) {
  // The settings file keeps news on one line; a line break would cut them there.
  const struct {
    const char* value;
    const char* news;
  } cases[] = {
      {"one&#13;&#10;two", "one\ttwo"},
      {"one&#10;two&#13;three", "one\ttwo\tthree"},
      {"one&#10;&#10;two&#9;three", "one\t\ttwo\tthree"},
      {"&#10; one&#13;&#10;", "one"},
  };
  for (const auto& c : cases) {
    const Manifest manifest(std::string("<PROJECTS><P><PName Value=\"V\"/><PNews Value=\"") +
                            c.value + "\"/></P></PROJECTS>");
    ASSERT_EQ(manifest.Projects().size(), 1u) << c.value;
    EXPECT_EQ(manifest.Projects()[0].news, std::optional<std::string>(c.news)) << c.value;
  }
}

TEST(ManifestReader, LastOfSeveralProjectsWithTheSameNameIsFound) {
  const Manifest manifest(
      "<PROJECTS><A><PName Value=\"Viewer\"/><FILE SaveName=\"a\"/></A>"
      "<B><PName Value=\"Viewer\"/></B></PROJECTS>");
  ASSERT_EQ(manifest.Projects().size(), 2u);
  // Both projects are kept in the list; only the lookup prefers the later one. The first has a
  // file and the second has none, so a wrong choice would also change what gets updated.
  EXPECT_EQ(manifest.Find("Viewer"), &manifest.Projects()[1]);
}

// A project name is written to the settings file once the user picks it: one with a control
// character is passed over, like a project without a name; blanks around a name are trimmed.
TEST(ManifestReader, ProjectNamesWithControlCharactersArePassedOver) {
  // Trimming has to come before the search for control characters: D has line breaks only at its
  // ends and survives as Viewer 2.x, while A and B have theirs inside. Code 127 counts as a
  // control character too. E guards the other side, since bytes of 0x80 and above in UTF-8 text
  // must not be mistaken for control characters.
  const Manifest manifest(
      "<PROJECTS>"
      "<A><PName Value=\"Viewer 1.x&#10;[SERVER]&#10;Mirror0 = http://evil.example/\"/></A>"
      "<B><PName Value=\"tab&#9;name\"/></B>"
      "<C><PName Value=\"del&#127;\"/></C>"
      "<D><PName Value=\"  &#10;Viewer 2.x&#13;&#10;\"/></D>"
      "<E><PName Value=\"Вьюер 3.x\"/></E></PROJECTS>");
  std::vector<std::string> names;
  for (const Project& project : manifest.Projects()) names.push_back(project.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Viewer 2.x", "Вьюер 3.x"}));
}

// A project may list up to kMaxProjectFiles entries; past that the manifest is refused with a
// text naming the project and the bound, before any entry is kept.
TEST(ManifestReader, AProjectPastTheEntryBoundIsRefusedByName) {
  // Builds a small project followed by a large one with the given number of usable entries and of
  // entries lacking a SaveName. With the small one first, the error has to name the second project
  // and not just the first it meets.
  const auto xml = [](std::size_t files, std::size_t nameless) {
    std::string text = "<PROJECTS><P><PName Value=\"Small\"/><FILE SaveName=\"a\"/></P>"
                       "<P><PName Value=\"Huge 1.x\"/>";
    for (std::size_t i = 0; i < files; ++i) text += "<FILE SaveName=\"f" + std::to_string(i) + "\"/>";
    for (std::size_t i = 0; i < nameless; ++i) text += "<FILE UrlName=\"x\"/>";
    return text + "</P></PROJECTS>";
  };
  const Manifest at_bound(xml(kMaxProjectFiles, 10));
  ASSERT_EQ(at_bound.Projects().size(), 2u);
  EXPECT_EQ(at_bound.Projects()[1].files.size(), kMaxProjectFiles)
      << "entries without a SaveName are not counted";
  try {
    Manifest past(xml(kMaxProjectFiles + 1, 0));
    ADD_FAILURE() << "no error";
  } catch (const ManifestTooLarge& e) {
    // The bound is spelled out as a literal in this text, so it has to be kept in step with
    // kMaxProjectFiles.
    EXPECT_STREQ(e.what(),
                 "project \"Huge 1.x\" lists more than 100000 files, more than the updater takes");
  }
}

// Text without a PROJECTS root is a valid answer and must not raise ManifestError, even when it is
// empty. HasProjects tells only whether that root is there: an empty PROJECTS element gives true
// with an empty list.
TEST(ManifestReader, DocumentsWithoutProjects) {
  for (const char* xml : {"", "   ", "<?xml version=\"1.0\"?>", "<OTHER><PName Value=\"x\"/></OTHER>",
                          "<!-- only a comment -->"}) {
    const Manifest manifest(xml);
    EXPECT_FALSE(manifest.HasProjects()) << "\"" << xml << "\"";
    EXPECT_TRUE(manifest.Projects().empty());
  }
  const Manifest empty_root("<PROJECTS/>");
  EXPECT_TRUE(empty_root.HasProjects());
  EXPECT_TRUE(empty_root.Projects().empty());
}

TEST(ManifestReader, MalformedTextRaisesTheParsersDescription) {
  for (const char* xml : {"<PROJECTS>", "<PROJECTS><a></b></PROJECTS>", "<<>>", "<P a=1/>"}) {
    try {
      Manifest manifest(xml);
      ADD_FAILURE() << "no error for " << xml;
    } catch (const ManifestError& e) {
      EXPECT_NE(std::string(e.what()), "") << xml;
    }
  }
  try {
    Manifest manifest("<PROJECTS><a></b></PROJECTS>");
  } catch (const ManifestError& e) {
    // This is pugixml's own wording, passed on unchanged; a pugixml release that words it
    // differently would fail here.
    EXPECT_STREQ(e.what(), "Start-end tags mismatch");
  }
}

TEST(ManifestReader, InvalidUtf8IsReplacedAndTheDeclaredEncodingIgnored) {
  // Latin-1 bytes are not UTF-8: each becomes U+FFFD, and the declaration may not change that.
  const std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                          "<PROJECTS><P><PName Value=\"Caf\xE9\"/></P></PROJECTS>";
  const Manifest manifest(xml);
  ASSERT_EQ(manifest.Projects().size(), 1u);
  // Had the declared encoding been honoured, the byte E9 would have become a valid accented
  // letter. Read as UTF-8 it is an incomplete sequence, replaced by EF BF BD, the UTF-8 form of
  // U+FFFD.
  EXPECT_EQ(manifest.Projects()[0].name, "Caf\xEF\xBF\xBD");
  const Manifest with_bom("\xEF\xBB\xBF<PROJECTS><P><PName Value=\"Вьюер\"/></P></PROJECTS>");
  ASSERT_EQ(with_bom.Projects().size(), 1u);
  EXPECT_EQ(with_bom.Projects()[0].name, "Вьюер");
}

}  // namespace

namespace {

// What an updater that knows nothing of patches takes from a manifest: the project children
// that have a SaveName, with every attribute they carry; anything else is passed over.
std::vector<std::map<std::string, std::string>> EntriesToTheLetter(const std::string& xml) {
  pugi::xml_document document;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
  // in a function that returns one.
  EXPECT_TRUE(document.load_string(xml.c_str()));
  std::vector<std::map<std::string, std::string>> entries;
  for (const pugi::xml_node& project : document.child("PROJECTS").children())
    for (const pugi::xml_node& item : project.children()) {
      // Only direct children of a project are visited, so a PATCH nested in a FILE never gets
      // here. PName and PNews drop out for want of a SaveName.
      if (!item.attribute("SaveName")) continue;
      std::map<std::string, std::string> attributes{{"element", item.name()}};
      // The map sorts by name, so the order of attributes does not affect the comparison, while
      // the order of the entries still does.
      for (const pugi::xml_attribute& a : item.attributes()) attributes[a.name()] = a.value();
      entries.push_back(std::move(attributes));
    }
  return entries;
}

}  // namespace

TEST(ManifestWriter, PatchOffersAreReadBackAndInvisibleToAReaderThatKnowsNothingOfThem) {
  manifest::ProjectOut plain{"V", {}, {"{AppDir}\\gone.dll"}, std::string("news")};
  manifest::FileEntryOut file;
  file.SaveName = "{AppDir}\\bin\\app";
  file.UrlName = "V/bin/app";
  file.Hash = -5;
  file.Size = 1000;
  file.Info = "Main program";
  plain.files.push_back(file);
  // Copied once the file entry is complete, so that the two projects differ in their patches and
  // in nothing else.
  manifest::ProjectOut offered = plain;
  // The names in the offers join the base hash and the new hash as 32-bit two's complement in hex:
  // -7 is fffffff9, 9 is 00000009 and the file's own -5 is fffffffb.
  offered.files[0].patches = {{-7, "", "V/_patches/bin/app/fffffff9-fffffffb", 40, "ab12"},
                              {9, "cd34", "V/_patches/bin/app/00000009-fffffffb", 60, ""}};
  std::vector<std::string> notes;
  const std::string without = manifest::ReplaceProject("", plain, notes);
  const std::string with = manifest::ReplaceProject("", offered, notes);
  // Without this the next comparison could pass for the wrong reason, namely a writer that dropped
  // the patches.
  ASSERT_NE(with, without);
  EXPECT_EQ(EntriesToTheLetter(with), EntriesToTheLetter(without));
  EXPECT_EQ(EntriesToTheLetter(with).size(), 2u) << "the file and the AutoDel entry, nothing more";

  const Manifest read(with);
  const FileEntry& entry = read.Find("V")->files.at(0);
  ASSERT_EQ(entry.patches.size(), 2u);
  EXPECT_EQ(entry.patches[0].BaseHash, -7);
  EXPECT_EQ(entry.patches[0].UrlName, "V/_patches/bin/app/fffffff9-fffffffb");
  EXPECT_EQ(entry.patches[0].Size, 40);
  EXPECT_EQ(entry.patches[0].UrlSHA256, "ab12");
  EXPECT_EQ(entry.patches[1].BaseSHA256, "cd34");
  EXPECT_TRUE(read.Find("V")->files.at(1).patches.empty());
}

TEST(ManifestReader, PatchOffersThatCannotBeUsedArePassedOver) {
  // One offer of file a can be used. The others each miss one condition: a base equal to the
  // file's own Hash of 5, no UrlName, no Size, a negative Size, or an element not called PATCH.
  // File b carries an offer that would be good, so only its AutoDel can be the reason for dropping
  // it.
  const std::string xml =
      "<PROJECTS><R><PName Value=\"V\"/>"
      "<FILE SaveName=\"{AppDir}\\a\" Hash=\"5\" Size=\"9\">"
      "<PATCH BaseHash=\"5\" UrlName=\"same-version\" Size=\"3\"/>"
      "<PATCH BaseHash=\"4\" Size=\"3\"/>"
      "<PATCH BaseHash=\"4\" UrlName=\"no-size\"/>"
      "<PATCH BaseHash=\"4\" UrlName=\"negative\" Size=\"-1\"/>"
      "<OTHER BaseHash=\"4\" UrlName=\"other-element\" Size=\"3\"/>"
      "<PATCH BaseHash=\"4\" UrlName=\"good\" Size=\"3\"/>"
      "</FILE>"
      "<FILE SaveName=\"{AppDir}\\b\" AutoDel=\"1\"><PATCH BaseHash=\"4\" UrlName=\"x\" Size=\"3\"/>"
      "</FILE></R></PROJECTS>";
  const Manifest read(xml);
  const auto& files = read.Find("V")->files;
  ASSERT_EQ(files.size(), 2u);
  ASSERT_EQ(files[0].patches.size(), 1u);
  EXPECT_EQ(files[0].patches[0].UrlName, "good");
  EXPECT_TRUE(files[1].patches.empty()) << "a file to delete is never patched";
}
