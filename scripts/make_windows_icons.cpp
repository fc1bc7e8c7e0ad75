// Writes the Windows program's icons (app/win32/*.ico) from the window's SVG pictures, drawn by
// Qt's SVG renderer at the sizes Windows asks for, so that both windows show the same pictures.
// Each icon holds 32-bit images with their alpha channel (and the AND mask older readers want).
// Run it again when a picture in app/pictures changes:
//
//   g++ -std=c++20 -fPIC scripts/make_windows_icons.cpp \
//       $(pkg-config --cflags --libs Qt6Gui Qt6Svg) -o /tmp/make_windows_icons
//   QT_QPA_PLATFORM=offscreen /tmp/make_windows_icons app/pictures app/win32
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Put16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}
void Put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One image as an icon directory entry's data: a bottom-up BGRA DIB of double height (the
// colour image, then the 1-bit AND mask rows padded to 32 bits).
std::string IconImage(const QImage& image) {
  const int side = image.width();
  std::string out;
  Put32(out, 40);
  Put32(out, static_cast<std::uint32_t>(side));
  Put32(out, static_cast<std::uint32_t>(side * 2));
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // BI_RGB
  const int mask_stride = ((side + 31) / 32) * 4;
  Put32(out, static_cast<std::uint32_t>(side * side * 4 + mask_stride * side));
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (int y = side - 1; y >= 0; --y)
    for (int x = 0; x < side; ++x) {
      const QRgb pixel = image.pixel(x, y);
      out += static_cast<char>(qBlue(pixel));
      out += static_cast<char>(qGreen(pixel));
      out += static_cast<char>(qRed(pixel));
      out += static_cast<char>(qAlpha(pixel));
    }
  for (int y = side - 1; y >= 0; --y) {
    std::string row(static_cast<std::size_t>(mask_stride), '\0');
    for (int x = 0; x < side; ++x)
      if (qAlpha(image.pixel(x, y)) == 0) row[static_cast<std::size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    out += row;
  }
  return out;
}

bool WriteIcon(const QString& svg, const std::string& path, const std::vector<int>& sides) {
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return false;
  std::vector<std::string> images;
  for (const int side : sides) {
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    images.push_back(IconImage(image));
  }
  std::string out;
  Put16(out, 0);
  Put16(out, 1);  // an icon, not a cursor
  Put16(out, static_cast<std::uint16_t>(sides.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(sides.size());
  for (std::size_t i = 0; i < sides.size(); ++i) {
    out += static_cast<char>(sides[i] >= 256 ? 0 : sides[i]);
    out += static_cast<char>(sides[i] >= 256 ? 0 : sides[i]);
    out += '\0';  // no palette
    out += '\0';
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, static_cast<std::uint32_t>(images[i].size()));
    Put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const std::string& image : images) out += image;
  std::ofstream file(path, std::ios::binary);
  file << out;
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_windows_icons PICTURES-FOLDER OUTPUT-FOLDER\n");
    return 2;
  }
  QGuiApplication application(argc, argv);
  const QString pictures = QString::fromLocal8Bit(argv[1]) + "/";
  const std::string output = std::string(argv[2]) + "/";
  // The program's icon at every size Explorer and the tray ask for; the buttons' pictures at
  // their own sizes and those of screens scaled to 150 and 200 %.
  const std::vector<int> program = {16, 20, 24, 32, 40, 48, 64};
  const std::vector<int> button = {16, 20, 24, 32};
  bool ok = WriteIcon(pictures + "tray.svg", output + "autoupdater.ico", program);
  ok = WriteIcon(pictures + "refresh.svg", output + "refresh.ico", button) && ok;
  ok = WriteIcon(pictures + "download.svg", output + "download.ico", program) && ok;
  ok = WriteIcon(pictures + "cancel.svg", output + "cancel.ico", button) && ok;
  if (!ok) std::fprintf(stderr, "make_windows_icons: a picture could not be drawn or written\n");
  return ok ? 0 : 1;
}
