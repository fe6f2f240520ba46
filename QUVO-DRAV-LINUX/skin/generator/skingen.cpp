// Draws the window's pictures (skin/*.bmp, skin/*.png, ico/DRAV.ico) from code,
// so they can be made again on any machine with the same packages.
//   skingen DIR          writes DIR/skin/... and DIR/ico/DRAV.ico
//   skingen --check DIR  compares the files in DIR with a fresh drawing
// Captions use the WenQuanYi Micro Hei font (Debian package fonts-wqy-microhei).
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// Loaded by path and not looked up by name, so a missing font stops the run instead of being
// replaced by another, which would change the captions and make --check report differences.
const char* const kFontFile = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// One palette for every picture.
const QColor kStripTop(0x2f, 0x8c, 0x6c);
const QColor kStripBottom(0x1c, 0x66, 0x4e);
const QColor kMint(0xee, 0xf6, 0xf2);  // window background
const QColor kGreen(0x2e, 0x8b, 0x62);
const QColor kGreenDark(0x1f, 0x6b, 0x4d);
const QColor kLime(0x7a, 0xc5, 0x31);
const QColor kSage(0x52, 0x7c, 0x64);
const QColor kBlue(0x61, 0x90, 0xc3);
const QColor kBtnTop(0x5c, 0xae, 0x6c);
const QColor kBtnBottom(0x3d, 0x8f, 0x55);

// Set once by main after the font is loaded and read by captionFont. It must be set before drawAll
// runs, or Qt picks a default font for the captions.
QString g_fontFamily;

// The size is in pixels, not points, so captions do not grow or shrink with the screen's
// resolution setting. Hinting is off so that letter shapes are not bent to the pixel grid.
QFont captionFont(int pixelSize, bool bold) {
    QFont f(g_fontFamily);
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

QImage canvas(int w, int h, const QColor& fill = Qt::transparent) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so the fill is needed even for a transparent
    // canvas.
    img.fill(fill);
    return img;
}

void setup(QPainter& p) {
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
}

// The colours depend on y alone, in the painter's current coordinates. Above y0 and below y1 the
// end colours simply continue.
QLinearGradient vertical(double y0, double y1, const QColor& a, const QColor& b) {
    QLinearGradient g(0, y0, 0, y1);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    return g;
}

// Works on a copy, so palette constants can be passed in unchanged. Alpha runs from 0, invisible,
// to 255, opaque.
QColor withAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

// ---- glyphs, drawn in a 40 by 40 box at the painter's origin ----

void glyphUKey(QPainter& p, const QColor& c) {
    p.save();
    // Moving the origin to the middle of the box first makes the rotation turn about (20, 20);
    // otherwise the key would swing around the box's corner. Negative angles turn
    // counterclockwise.
    p.translate(20, 20);
    p.rotate(-35);
    QPainterPath body;
    body.addRoundedRect(-8, -4, 16, 24, 4, 4);
    QPainterPath hole;
    hole.addEllipse(QPointF(0, 13), 2.6, 2.6);
    // The hole is cut out, not painted, so whatever lies behind the glyph shows through in any
    // button state.
    p.fillPath(body.subtracted(hole), c);
    p.setPen(QPen(c, 2.2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(-5.5, -15, 11, 10), 1.5, 1.5);
    p.fillRect(QRectF(-3, -12.5, 2, 2.5), c);
    p.fillRect(QRectF(1, -12.5, 2, 2.5), c);
    p.restore();
}

void glyphShieldCheck(QPainter& p, const QColor& c) {
    QPainterPath shield;
    shield.moveTo(20, 3);
    shield.cubicTo(26, 7, 31, 8, 35, 8);
    shield.cubicTo(35, 22, 30, 31, 20, 37);
    shield.cubicTo(10, 31, 5, 22, 5, 8);
    shield.cubicTo(9, 8, 14, 7, 20, 3);
    QPainterPath check;
    check.moveTo(12.5, 20);
    check.lineTo(18, 25.5);
    check.lineTo(28, 14.5);
    QPainterPathStroker stroker;
    stroker.setWidth(3.6);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    // The open three-point line has no area to subtract. createStroke turns it into an outline 3.6
    // wide, and cutting that out leaves the tick transparent.
    p.fillPath(shield.subtracted(stroker.createStroke(check)), c);
}

void glyphPerson(QPainter& p, const QColor& c) {
    QPainterPath person;
    person.addEllipse(QPointF(20, 12.5), 7.5, 7.5);
    QPainterPath shoulders;
    shoulders.moveTo(5, 36);
    shoulders.cubicTo(5, 26, 11, 22, 20, 22);
    shoulders.cubicTo(29, 22, 35, 26, 35, 36);
    shoulders.closeSubpath();
    person.addPath(shoulders);
    p.fillPath(person.simplified(), c);
    // A headset arc: the person serves users.
    p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock. This
    // arc starts at 15 degrees and spans 150, so it passes over the head and ends at 165, near the
    // two ear pieces drawn next.
    p.drawArc(QRectF(8, 0.5, 24, 24), 15 * 16, 150 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(6.2, 8.5, 4.2, 7), 1.6, 1.6);
    p.drawRoundedRect(QRectF(29.6, 8.5, 4.2, 7), 1.6, 1.6);
}

void glyphBriefcase(QPainter& p, const QColor& c) {
    QPainterPath cas;
    cas.addRoundedRect(4, 12, 32, 23, 3.5, 3.5);
    QPainterPath band;
    band.addRect(4, 21, 32, 2.4);
    QPainterPath clasp;
    clasp.addRoundedRect(17, 19, 6, 6.5, 1.2, 1.2);
    // The order matters: the band is cut first and the clasp added afterwards, so the clasp
    // bridges the gap. Cutting last would split the clasp too.
    p.fillPath(cas.subtracted(band).united(clasp), c);
    p.setPen(QPen(c, 2.6));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(14, 6, 12, 8), 2.5, 2.5);
}

void glyphCertificate(QPainter& p, const QColor& paper, const QColor& ink, const QColor& seal) {
    QPainterPath sheet;
    sheet.addRoundedRect(3, 5, 30, 26, 2.5, 2.5);
    p.fillPath(sheet, paper);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 11), QPointF(28, 11));
    p.drawLine(QPointF(8, 16), QPointF(24, 16));
    p.drawLine(QPointF(8, 21), QPointF(19, 21));
    QPainterPath ribbon;
    ribbon.moveTo(27, 28);
    ribbon.lineTo(25, 38);
    ribbon.lineTo(29, 35.5);
    ribbon.lineTo(33, 38);
    ribbon.lineTo(31, 28);
    // Drawn before the seal, which covers the ribbon's upper end: the ribbon starts at y = 28 and
    // the seal reaches down to 32. The darker shade keeps the two apart.
    p.fillPath(ribbon, seal.darker(125));
    p.setPen(Qt::NoPen);
    p.setBrush(seal);
    p.drawEllipse(QPointF(29, 26), 6, 6);
    p.setBrush(paper);
    p.drawEllipse(QPointF(29, 26), 2.4, 2.4);
}

void glyphLock(QPainter& p, const QColor& c, const QColor& keyhole) {
    p.setPen(QPen(c, 3.4));
    p.setBrush(Qt::NoBrush);
    // The upper half of an ellipse from y = 4 to 26, so its ends sit at the middle, y = 15. The
    // two lines carry them down to 18, and the body, drawn later from y = 17, hides the joins.
    p.drawArc(QRectF(11, 4, 18, 22), 0, 180 * 16);
    p.drawLine(QPointF(11, 15), QPointF(11, 18));
    p.drawLine(QPointF(29, 15), QPointF(29, 18));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(6, 17, 28, 20), 3.5, 3.5);
    // The keyhole is painted over the body, not cut out, so the caller should pass a colour that
    // suits the background behind the lock.
    p.setBrush(keyhole);
    p.drawEllipse(QPointF(20, 25), 3, 3);
    p.drawRect(QRectF(18.8, 26, 2.4, 6));
}

void glyphGauge(QPainter& p, const QColor& c, const QColor& needle) {
    p.setPen(QPen(c, 3.4, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(4, 8, 32, 32), 0, 180 * 16);
    for (int a = 0; a <= 180; a += 45) {
        p.save();
        p.translate(20, 24);
        // Positive angles turn clockwise in Qt, so the minus sign walks the five marks from the
        // right (0) over the top (90) to the left (180), along the arc. The needle below uses the
        // same rule and points 40 degrees above the right-hand horizontal.
        p.rotate(-a);
        p.setPen(QPen(c, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10, 0), QPointF(13, 0));
        p.restore();
    }
    p.save();
    p.translate(20, 24);
    p.rotate(-40);
    p.setPen(QPen(needle, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(0, 0), QPointF(11, 0));
    p.restore();
    p.setPen(Qt::NoPen);
    p.setBrush(needle);
    p.drawEllipse(QPointF(20, 24), 3, 3);
}

void glyphEmblem(QPainter& p, const QColor& shieldColor, const QColor& keyColor) {
    QPainterPath shield;
    shield.moveTo(20, 2);
    shield.cubicTo(26, 6, 32, 7, 37, 7);
    shield.cubicTo(37, 23, 31, 33, 20, 39);
    shield.cubicTo(9, 33, 3, 23, 3, 7);
    shield.cubicTo(8, 7, 14, 6, 20, 2);
    p.fillPath(shield, shieldColor);
    // A key across the shield.
    QPainterPath key;
    key.addEllipse(QPointF(14.5, 18), 5.5, 5.5);
    key.addRect(18.5, 16.8, 12, 2.6);
    key.addRect(26, 19, 2.4, 4);
    key.addRect(22, 19, 2.4, 3);
    QPainterPath hole;
    hole.addEllipse(QPointF(14.5, 18), 2.2, 2.2);
    // The key's ring, shaft and teeth overlap, and a path's default odd-even rule would leave the
    // overlaps unfilled: the ring reaches x = 20 while the shaft starts at 18.5. simplified()
    // merges them into one outline before the hole is cut.
    p.fillPath(key.simplified().subtracted(hole), keyColor);
}

// ---- the title strip and the buttons on it ----

QImage titleStrip() {
    // This picture is also the backdrop for the title and page buttons, which copy pieces of it by
    // position. Changing its size or drawing changes those pictures as well.
    QImage img = canvas(900, 100);
    QPainter p(&img);
    setup(p);
    p.fillRect(img.rect(), vertical(0, 100, kStripTop, kStripBottom));
    // Soft rings on the right, away from every button.
    p.setPen(Qt::NoPen);
    QRadialGradient glow(QPointF(640, 10), 260);
    glow.setColorAt(0, withAlpha(Qt::white, 34));
    // Past the radius of 260 the last colour continues. It is fully transparent, so the glow fades
    // out without an edge although the whole strip is filled.
    glow.setColorAt(1, withAlpha(Qt::white, 0));
    p.setBrush(glow);
    p.drawRect(img.rect());
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 5; ++i) {
        p.setPen(QPen(withAlpha(Qt::white, 16 - 2 * i), 1.4));
        // The centre lies 10 pixels below the strip, so just the upper parts of the rings are
        // seen. Radii grow from 70 to 206 while alpha falls from 16 to 8.
        p.drawEllipse(QPointF(720, 110), 70 + 34 * i, 70 + 34 * i);
    }
    // Emblem and name on the left.
    p.save();
    p.translate(14, 27);
    // The 40-pixel box becomes 44 and covers x = 14 to 58, leaving 4 pixels before the name at 62.
    // Both text boxes end by x = 159, where the first page button begins.
    p.scale(1.1, 1.1);
    glyphEmblem(p, Qt::white, kGreen);
    p.restore();
    p.setPen(Qt::white);
    p.setFont(captionFont(19, true));
    p.drawText(QRectF(62, 30, 96, 24), Qt::AlignLeft | Qt::AlignVCenter, "Kavodrin");
    p.setPen(withAlpha(Qt::white, 210));
    p.setFont(captionFont(12, false));
    p.drawText(QRectF(63, 54, 96, 18), Qt::AlignLeft | Qt::AlignVCenter, QString::fromUtf8("证书助手"));
    return img;
}

using Glyph = std::function<void(QPainter&, const QColor&)>;

// Three frames (normal, hover, pressed and checked) of a page button at x, y
// of the title strip; the frames reuse the strip underneath, so they blend in.
QImage pageButton(const QImage& strip, int x, int y, const Glyph& glyph, const QString& caption) {
    // The width equals the distance between neighbouring page buttons in drawAll (159, 244, 329,
    // 414), so they touch without overlapping. At y = 22 the height of 78 reaches the strip's
    // lower edge at 100.
    const int w = 85, h = 78;
    QImage img = canvas(3 * w, h);
    QPainter p(&img);
    setup(p);
    for (int f = 0; f < 3; ++f) {
        p.save();
        p.translate(f * w, 0);
        p.drawImage(0, 0, strip, x, y, w, h);
        QColor ink = Qt::white;
        if (f == 1) {
            p.setPen(Qt::NoPen);
            p.setBrush(withAlpha(Qt::white, 40));
            p.drawRoundedRect(QRectF(3, 4, w - 6, h - 4), 5, 5);
        } else if (f == 2) {
            QPainterPath tab;
            // The tab is 86 high and starts at 4, so it ends at 90, below the 78-pixel frame. Its
            // lower rounded corners are cut off, which leaves a straight bottom in the window's
            // background colour.
            tab.addRoundedRect(QRectF(3, 4, w - 6, h + 8), 5, 5);
            p.fillPath(tab, kMint);
            ink = kGreen;
        }
        // Glyph functions may leave their own pen and brush behind. This inner save and restore
        // undoes that as well as the shift, so the caption is placed from the frame's corner.
        p.save();
        // Centres the 40-pixel glyph box in the frame: (85 - 40) / 2 = 22.5. It ends at y = 50,
        // just above the caption's box at 52.
        p.translate((w - 40) / 2.0, 10);
        glyph(p, ink);
        p.restore();
        p.setPen(ink);
        p.setFont(captionFont(13, f == 2));
        p.drawText(QRectF(0, 52, w, 20), Qt::AlignHCenter | Qt::AlignVCenter, caption);
        p.restore();
    }
    return img;
}

enum class TitleGlyph { Close, Minimise, Refresh, Settings };

// Coordinates are in the pixels of one 23 by 21 button frame, whose middle is (11.5, 10.5), and
// not in the 40 by 40 box of the other glyphs.
void drawTitleGlyph(QPainter& p, TitleGlyph g, const QColor& c) {
    p.setPen(QPen(c, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (g) {
    case TitleGlyph::Close:
        p.drawLine(QPointF(7.5, 6.5), QPointF(15.5, 14.5));
        p.drawLine(QPointF(15.5, 6.5), QPointF(7.5, 14.5));
        break;
    case TitleGlyph::Minimise: p.drawLine(QPointF(7, 11.5), QPointF(16, 11.5)); break;
    case TitleGlyph::Refresh: {
        // Starts at 60 degrees and turns 280, ending at 340. The 80-degree gap is on the right,
        // and the arrowhead sits at the arc's start, near (14, 6).
        p.drawArc(QRectF(6.5, 5.5, 10, 10), 60 * 16, 280 * 16);
        QPainterPath head;
        head.moveTo(14.2, 3.6);
        head.lineTo(17.4, 7.4);
        head.lineTo(12.6, 8.2);
        head.closeSubpath();
        p.fillPath(head, c);
        break;
    }
    case TitleGlyph::Settings:
        p.drawEllipse(QPointF(11.5, 10.5), 2.2, 2.2);
        // Eight teeth, one per 45 degrees, run from radius 4.2 to 6. The ring drawn after the loop
        // has radius 4.2, so it joins their inner ends.
        for (int a = 0; a < 360; a += 45) {
            p.save();
            p.translate(11.5, 10.5);
            p.rotate(a);
            p.drawLine(QPointF(4.2, 0), QPointF(6, 0));
            p.restore();
        }
        p.drawEllipse(QPointF(11.5, 10.5), 4.2, 4.2);
        break;
    }
}

QImage titleButton(const QImage& strip, int x, int y, TitleGlyph g) {
    const int w = 23, h = 21;
    QImage img = canvas(3 * w, h);
    QPainter p(&img);
    setup(p);
    for (int f = 0; f < 3; ++f) {
        p.save();
        p.translate(f * w, 0);
        p.drawImage(0, 0, strip, x, y, w, h);
        if (f == 1) p.fillRect(QRect(0, 0, w, h), withAlpha(Qt::white, 46));
        // The tints go over the copied strip and under the glyph, which therefore stays plain
        // white in the three frames. When pressed, Close turns red and the others darken.
        if (f == 2)
            p.fillRect(QRect(0, 0, w, h), g == TitleGlyph::Close ? QColor(0xd2, 0x4b, 0x43) : withAlpha(Qt::black, 50));
        drawTitleGlyph(p, g, Qt::white);
        p.restore();
    }
    return img;
}

// ---- tabs, image buttons, backgrounds ----

QImage gradientTile(int w, int h, const QColor& top, const QColor& bottom, const QColor& baseLine) {
    QImage img = canvas(w, h);
    QPainter p(&img);
    p.fillRect(img.rect(), vertical(0, h, top, bottom));
    // An invalid colour, written QColor() by callers, means no base line. Otherwise the line
    // replaces the lowest row of the gradient, so the tile's height stays the same.
    if (baseLine.isValid()) p.fillRect(QRect(0, h - 1, w, 1), baseLine);
    return img;
}

QImage solid(int w, int h, const QColor& c) { return canvas(w, h, c); }

// A light banner with a glyph on the left and soft shapes on the right.
QImage banner(int w, int h, const std::function<void(QPainter&)>& glyph) {
    QImage img = canvas(w, h);
    QPainter p(&img);
    setup(p);
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, QColor(0xdd, 0xf0, 0xe6));
    g.setColorAt(0.55, QColor(0xf3, 0xfa, 0xf6));
    g.setColorAt(1, QColor(0xe4, 0xf2, 0xf4));
    p.fillRect(img.rect(), g);
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(kGreen, 18));
    // Both circles reach past the picture's edge and are cut off there. For a 648 by 90 banner
    // this one is centred at (588, 100), so the middle itself lies below the bottom.
    p.drawEllipse(QPointF(w - 60, h + 10), 90, 90);
    p.setBrush(withAlpha(kBlue, 16));
    p.drawEllipse(QPointF(w - 170, -30), 70, 70);
    p.fillRect(QRect(0, h - 2, w, 2), withAlpha(kGreen, 60));
    p.save();
    // Centres the 56-pixel disc vertically: (90 - 56) / 2 = 17 for the usual height.
    p.translate(22, (h - 56) / 2.0);
    p.setBrush(Qt::white);
    p.setPen(QPen(withAlpha(kGreen, 90), 1.2));
    p.drawEllipse(QRectF(0, 0, 56, 56));
    // Adds to the shift above, so the 40-pixel glyph box sits in the middle of the disc (8 + 40 +
    // 8 = 56). The callback can then draw from the origin without knowing the banner's layout.
    p.translate(8, 8);
    glyph(p);
    p.restore();
    return img;
}

QImage pinLeft() {
    const int w = 200, h = 356;
    QImage img = canvas(w, h);
    QPainter p(&img);
    setup(p);
    p.fillRect(img.rect(), vertical(0, h, QColor(0xe3, 0xf2, 0xea), QColor(0xf4, 0xfa, 0xf7)));
    p.fillRect(QRect(w - 1, 0, 1, h), withAlpha(kGreen, 70));
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(kGreen, 16));
    p.drawEllipse(QPointF(100, 150), 82, 82);
    p.setBrush(withAlpha(kGreen, 22));
    p.drawEllipse(QPointF(100, 150), 60, 60);
    p.save();
    // Doubled, the glyph box is 80 wide and spans x = 60 to 140, centred on the discs at 100. The
    // lock itself reaches from about y = 4 to 37 in its box, so the offset of 42 puts its middle
    // at about 149, close to the discs' centre at 150.
    p.translate(100 - 40, 150 - 42);
    p.scale(2, 2);
    glyphLock(p, kGreen, QColor(0xf2, 0xf9, 0xf5));
    p.restore();
    p.setPen(QPen(withAlpha(kSage, 120), 1.2));
    for (int i = 0; i < 4; ++i) {
        // Gives 64, 88, 112 and 136, a row of four dots placed evenly about the middle of the
        // 200-pixel picture.
        const double x = 64 + 24 * i;
        p.setBrush(withAlpha(kGreen, 150));
        p.drawEllipse(QPointF(x, 262), 4.5, 4.5);
    }
    return img;
}

QImage appIcon() {
    const int s = 64;
    QImage img = canvas(s, s);
    QPainter p(&img);
    setup(p);
    QPainterPath square;
    square.addRoundedRect(QRectF(2, 2, s - 4, s - 4), 13, 13);
    p.fillPath(square, vertical(2, s - 2, kStripTop.lighter(112), kStripBottom));
    p.save();
    p.translate(8, 7);
    // The 40-pixel emblem becomes 48, which leaves 8 pixels on either side of the 64-pixel icon.
    p.scale(1.2, 1.2);
    glyphEmblem(p, Qt::white, kGreen);
    p.restore();
    return img;
}

// One finished picture in memory. main either saves it or compares it with the file at path, so
// both modes work from the same drawing. The format is passed to Qt when saving, so the file's
// ending does not decide it.
struct Picture {
    QString path;  // relative to the program's folder
    QByteArray format;
    QImage image;
};

std::vector<Picture> drawAll() {
    // Drawn once and shared, so the buttons are cut from the same pixels that are saved as bg.bmp.
    const QImage strip = titleStrip();
    std::vector<Picture> out;
    auto add = [&](const QString& name, const char* fmt, QImage img) {
        // BMP has no alpha: flatten onto white first.
        if (QByteArray(fmt) == "bmp") img = img.convertToFormat(QImage::Format_RGB32);
        out.push_back({name, fmt, img});
    };
    add("skin/bg.bmp", "bmp", strip);
    add("skin/bg_color.bmp", "bmp", solid(16, 16, kMint));
    // The x and y must be the button's place on the strip, or its copied background will not line
    // up. The four title buttons are 23 wide and step left from 877, so Close ends at the strip's
    // right edge: 877 + 23 = 900.
    add("skin/close.bmp", "bmp", titleButton(strip, 877, 0, TitleGlyph::Close));
    add("skin/min.bmp", "bmp", titleButton(strip, 854, 0, TitleGlyph::Minimise));
    add("skin/refresh.bmp", "bmp", titleButton(strip, 831, 0, TitleGlyph::Refresh));
    add("skin/set.bmp", "bmp", titleButton(strip, 808, 0, TitleGlyph::Settings));
    // Page buttons step by their width of 85: 159 + 85 = 244, and so on to 414. A new width in
    // pageButton needs new positions here too.
    add("skin/uk.bmp", "bmp", pageButton(strip, 159, 22, glyphUKey, QString::fromUtf8("UKey管理")));
    add("skin/ec.bmp", "bmp", pageButton(strip, 244, 22, glyphShieldCheck, QString::fromUtf8("系统诊断")));
    add("skin/us.bmp", "bmp", pageButton(strip, 329, 22, glyphPerson, QString::fromUtf8("用户服务")));
    add("skin/bs.bmp", "bmp", pageButton(strip, 414, 22, glyphBriefcase, QString::fromUtf8("业务服务")));
    add("skin/tabbar_normal.png", "png",
        gradientTile(160, 40, QColor(0xf4, 0xf9, 0xf6), QColor(0xdc, 0xea, 0xe2), QColor(0xc2, 0xd6, 0xca)));
    add("skin/tabbar_hover.png", "png",
        gradientTile(160, 40, QColor(0xfa, 0xfd, 0xfb), QColor(0xcf, 0xe8, 0xd8), QColor(0xa8, 0xcf, 0xb6)));
    add("skin/tabbar_pushed.png", "png",
        gradientTile(160, 40, QColor(0xcc, 0xe3, 0xd5), QColor(0xdf, 0xee, 0xe5), QColor(0xa8, 0xcf, 0xb6)));
    add("skin/btn.png", "png", gradientTile(160, 40, kBtnTop, kBtnBottom, QColor()));
    add("skin/btn2.png", "png", gradientTile(160, 40, kBtnTop.lighter(112), kBtnBottom.lighter(112), QColor()));
    // The two colours change places, so the darker one is on top and the button looks pushed in;
    // btn2 keeps their order and is merely lighter.
    add("skin/btn3.png", "png", gradientTile(160, 40, kBtnBottom.darker(112), kBtnTop.darker(118), QColor()));
    // The lambda fixes the colours, so banner needs no knowledge of how many each glyph takes.
    add("skin/sign.png", "png",
        banner(648, 90, [](QPainter& p) { glyphCertificate(p, Qt::white, kSage, kLime.darker(110)); }));
    add("skin/pin.png", "png", banner(648, 90, [](QPainter& p) { glyphLock(p, kGreen, Qt::white); }));
    add("skin/diagnose.png", "png", banner(648, 90, [](QPainter& p) { glyphGauge(p, kGreen, kBlue); }));
    add("skin/pin_left.png", "png", pinLeft());
    add("skin/bg_re.png", "png", gradientTile(500, 100, kMint, QColor(0xe2, 0xef, 0xe8), QColor()));
    add("skin/progress_fore.png", "png", gradientTile(20, 15, kLime.lighter(115), kLime.darker(108), QColor()));
    add("ico/DRAV.ico", "ico", appIcon());
    return out;
}

// Pixels may differ by rounding between CPUs; anything more is a change.
bool samePixels(const QImage& a, const QImage& b) {
    // The loops below take their limits from the first picture and index both, so unequal sizes
    // must be turned away before any pixel is read.
    if (a.size() != b.size()) return false;
    // A file read back may have another pixel layout than the fresh drawing. Converting both gives
    // one QRgb per pixel, which the pointer casts below depend on, with colours no longer
    // multiplied by alpha.
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    for (int row = 0; row < x.height(); ++row) {
        const QRgb* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const QRgb* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            // Each channel is compared on its own, with 3 still allowed: red 100 against 103
            // passes, 100 against 104 fails the whole picture.
            if (std::abs(qRed(p[col]) - qRed(q[col])) > 3 || std::abs(qGreen(p[col]) - qGreen(q[col])) > 3 ||
                std::abs(qBlue(p[col]) - qBlue(q[col])) > 3 || std::abs(qAlpha(p[col]) - qAlpha(q[col])) > 3)
                return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the application object, which chooses its platform plugin when constructed.
    // With "offscreen" the tool runs on machines without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments().mid(1);
    const bool check = !args.isEmpty() && args.first() == "--check";
    // With --check a directory must follow, so "skingen --check" alone ends here and is not taken
    // as a directory name.
    if (args.size() != (check ? 2 : 1)) {
        err << "usage: skingen [--check] DIR\n";
        return 2;
    }
    // Needs the application object above. A negative id means that the font could not be loaded;
    // the run then stops with status 2 before any picture is drawn or written.
    const int id = QFontDatabase::addApplicationFont(kFontFile);
    if (id < 0 || QFontDatabase::applicationFontFamilies(id).isEmpty()) {
        err << "skingen: font " << kFontFile << " missing (Debian package fonts-wqy-microhei)\n";
        return 2;
    }
    // A .ttc file can hold several families; the first one listed is used for the captions.
    g_fontFamily = QFontDatabase::applicationFontFamilies(id).first();

    const QDir dir(args.last());
    int bad = 0;
    // The pictures are drawn in both modes. A bad one is counted and the loop goes on, so a single
    // run reports every problem.
    for (const Picture& pic : drawAll()) {
        const QString path = dir.filePath(pic.path);
        if (check) {
            const QImage old(path);
            // A missing or unreadable file loads as a null image and counts as different, so
            // --check also notices pictures that were never made.
            if (old.isNull() || !samePixels(old, pic.image)) {
                err << "skingen: " << path << " differs from its drawing\n";
                ++bad;
            }
            // Leaves out the writing step below, so --check does not change the directory.
            continue;
        }
        dir.mkpath(QFileInfo(path).path());
        if (!pic.image.save(path, pic.format.constData())) {
            err << "skingen: cannot write " << path << "\n";
            ++bad;
        }
    }
    // Status 1 means that at least one picture differed or could not be written; 2 is kept for
    // wrong arguments and a missing font.
    return bad ? 1 : 0;
}
