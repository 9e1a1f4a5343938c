// Draws the application icon and writes it as a multi-size Windows .ico (16 to 256 pixels).
// Every size is painted from the same vector drawing, so small sizes stay sharp instead of being
// scaled down from one bitmap. Sizes up to 128 are stored as 32-bit DIBs with an AND mask (every
// reader understands them); 256 is stored as PNG, as Windows expects for that size.
//
//   make_icon OUT.ico [PREVIEW.png]
#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtEndian>
#include <cstdio>
#include <vector>

#include "gui/style/palette.h"

namespace {

QColor token(const char* hex) { return QColor(QString::fromLatin1(hex)); }

// The mark: a rounded tile in the brand gradient holding an hourglass whose lower bulb is
// filling, the product's picture of a day's budget running out.
QImage draw(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double s = size;

  // Tile.
  const double inset = s * 0.03;
  QRectF tile(inset, inset, s - 2 * inset, s - 2 * inset);
  QLinearGradient brand(tile.topLeft(), tile.bottomRight());
  brand.setColorAt(0, token(hw::gui::palette::ACCENT));
  brand.setColorAt(1, token(hw::gui::palette::ACCENT_MUTED));
  p.setPen(Qt::NoPen);
  p.setBrush(brand);
  p.drawRoundedRect(tile, s * 0.22, s * 0.22);

  // Hourglass frame: two caps and two glass bulbs.
  const QColor ink = token(hw::gui::palette::TEXT_PRIMARY);
  const QColor ground = token(hw::gui::palette::GROUND);
  const double cx = s / 2;
  const double top = s * 0.20, bottom = s * 0.80;
  const double half_w = s * 0.22;
  const double cap_h = std::max(1.0, s * 0.065);
  const double neck = std::max(1.0, s * 0.035);
  const double stroke = std::max(1.0, s * (size <= 24 ? 0.09 : 0.055));

  QPainterPath glass;
  glass.moveTo(cx - half_w * 0.86, top + cap_h);
  glass.cubicTo(cx - half_w * 0.86, s * 0.42, cx - neck, s * 0.45, cx - neck, s * 0.5);
  glass.cubicTo(cx - neck, s * 0.55, cx - half_w * 0.86, s * 0.58, cx - half_w * 0.86, bottom - cap_h);
  glass.lineTo(cx + half_w * 0.86, bottom - cap_h);
  glass.cubicTo(cx + half_w * 0.86, s * 0.58, cx + neck, s * 0.55, cx + neck, s * 0.5);
  glass.cubicTo(cx + neck, s * 0.45, cx + half_w * 0.86, s * 0.42, cx + half_w * 0.86, top + cap_h);
  glass.closeSubpath();

  // The glass is dark, so the sand and the frame read against the bright tile.
  QColor glass_fill = ground;
  glass_fill.setAlphaF(0.55);
  p.setBrush(glass_fill);
  p.setPen(Qt::NoPen);
  p.drawPath(glass);

  // Sand: a small heap left on top, a larger pile below, and the falling thread.
  p.save();
  p.setClipPath(glass);
  p.setBrush(ink);
  QPainterPath upper;
  upper.moveTo(cx - half_w, s * 0.38);
  upper.quadTo(cx, s * 0.36, cx + half_w, s * 0.38);
  upper.lineTo(cx, s * 0.5);
  upper.closeSubpath();
  p.drawPath(upper);
  QPainterPath lower;
  lower.moveTo(cx - half_w, bottom);
  lower.lineTo(cx - half_w, s * 0.70);
  lower.quadTo(cx, s * 0.58, cx + half_w, s * 0.70);
  lower.lineTo(cx + half_w, bottom);
  lower.closeSubpath();
  p.drawPath(lower);
  if (size >= 32) p.drawRect(QRectF(cx - s * 0.008, s * 0.48, s * 0.016, s * 0.16));
  p.restore();

  // Outline of the glass.
  QPen pen(ink, stroke * 0.55);
  pen.setJoinStyle(Qt::RoundJoin);
  p.setBrush(Qt::NoBrush);
  p.setPen(pen);
  if (size >= 32) p.drawPath(glass);

  // Caps.
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  const double cap_r = cap_h / 2;
  p.drawRoundedRect(QRectF(cx - half_w, top, 2 * half_w, cap_h), cap_r, cap_r);
  p.drawRoundedRect(QRectF(cx - half_w, bottom - cap_h, 2 * half_w, cap_h), cap_r, cap_r);
  p.end();
  return img.convertToFormat(QImage::Format_ARGB32);
}

void put16(QByteArray& b, quint16 v) {
  v = qToLittleEndian(v);
  b.append(reinterpret_cast<const char*>(&v), 2);
}
void put32(QByteArray& b, quint32 v) {
  v = qToLittleEndian(v);
  b.append(reinterpret_cast<const char*>(&v), 4);
}

// A 32-bit DIB as stored in an .ico: the header claims twice the height (XOR image plus AND
// mask), rows bottom-up, colour as BGRA, then a 1-bit mask padded to 32-bit rows.
QByteArray dib(const QImage& img) {
  const int w = img.width(), h = img.height();
  QByteArray b;
  put32(b, 40);
  put32(b, static_cast<quint32>(w));
  put32(b, static_cast<quint32>(2 * h));
  put16(b, 1);
  put16(b, 32);
  put32(b, 0);  // BI_RGB
  const int mask_stride = ((w + 31) / 32) * 4;
  put32(b, static_cast<quint32>(w * h * 4 + mask_stride * h));
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  for (int y = h - 1; y >= 0; --y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      b.append(static_cast<char>(qBlue(row[x])));
      b.append(static_cast<char>(qGreen(row[x])));
      b.append(static_cast<char>(qRed(row[x])));
      b.append(static_cast<char>(qAlpha(row[x])));
    }
  }
  for (int y = h - 1; y >= 0; --y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    QByteArray bits(mask_stride, '\0');
    for (int x = 0; x < w; ++x) {
      if (qAlpha(row[x]) == 0) bits[x / 8] = static_cast<char>(bits[x / 8] | (0x80 >> (x % 8)));
    }
    b.append(bits);
  }
  return b;
}

QByteArray png(const QImage& img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_icon OUT.ico [PREVIEW.png]\n");
    return 2;
  }
  const std::vector<int> sizes = {16, 20, 24, 32, 40, 48, 64, 128, 256};
  std::vector<QByteArray> blobs;
  for (int size : sizes) {
    QImage img = draw(size);
    blobs.push_back(size >= 256 ? png(img) : dib(img));
  }
  QByteArray ico;
  put16(ico, 0);
  put16(ico, 1);  // icon
  put16(ico, static_cast<quint16>(sizes.size()));
  quint32 offset = 6 + 16 * static_cast<quint32>(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int size = sizes[i];
    ico.append(static_cast<char>(size >= 256 ? 0 : size));  // 0 means 256
    ico.append(static_cast<char>(size >= 256 ? 0 : size));
    ico.append('\0');  // no palette
    ico.append('\0');
    put16(ico, 1);   // planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<quint32>(blobs[i].size()));
    put32(ico, offset);
    offset += static_cast<quint32>(blobs[i].size());
  }
  for (const QByteArray& b : blobs) ico.append(b);
  QFile out(QString::fromLocal8Bit(argv[1]));
  if (!out.open(QIODevice::WriteOnly) || out.write(ico) != ico.size()) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  if (argc > 2) draw(256).save(QString::fromLocal8Bit(argv[2]), "PNG");
  return 0;
}
