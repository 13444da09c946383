// SPDX-License-Identifier: MIT
// Draws the application's own artwork: the 680 x 93 banner with the "Kelvray"
// wordmark, the 32 x 32 and 16 x 16 window icons with its K (and a 48 x 48 one for
// the desktop menu), and the icon as scalable SVG for packaging. The letters are stroked from
// hand-made geometry instead of a font, so the pictures come out the same on every machine. The
// committed files in res/ are its output; regenerate them with
//   cmake --build <build> --target counter_make_artwork
//   <build>/bin/counter_make_artwork res
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <QTextStream>
#include <QTransform>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace {

// The lit-segment orange of the counter's digits, so the banner matches the display.
const QColor kOrange(220, 129, 12);
// Navy and blue are the two ends of both gradients, in opposite order: the banner runs from navy
// to blue, the icon from blue to navy.
const QColor kNavy(14, 52, 96);
const QColor kBlue(28, 104, 160);
const QColor kPaper(246, 242, 228);
const QColor kNoteGreen(122, 170, 132);

// One letter of the wordmark in letter units: baseline at y 0, x-height 1, y up.
struct Letter {
    QPainterPath centreLine;
    // Distance to the next letter's origin, before the spacing that WordmarkPath adds.
    double advance;
};

// The path stays open, and an empty list gives an empty path. Joining several of these with
// addPath keeps each a separate stroke, as if the pen were lifted between them.
QPainterPath Polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& p : points) {
        if (first) {
            path.moveTo(p);
            first = false;
        } else {
            path.lineTo(p);
        }
    }
    return path;
}

// A circle arc around centre, angles in degrees counter-clockwise from +x, in y-up
// letter units.
QPainterPath Arc(QPointF centre, double radius, double startDeg, double sweepDeg) {
    QPainterPath path;
    const QRectF box(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    // QPainterPath angles assume y down; letter units have y up, so mirror them.
    path.arcMoveTo(box, -startDeg);
    path.arcTo(box, -startDeg, -sweepDeg);
    return path;
}

std::vector<Letter> Wordmark() {
    // Height of the two tall letters, K and l, against an x-height of 1.
    constexpr double kAscender = 1.45;
    std::vector<Letter> letters;
    {
        QPainterPath k = Polyline({{0.0, 0.0}, {0.0, kAscender}});
        k.addPath(Polyline({{0.82, kAscender}, {0.04, 0.56}}));
        k.addPath(Polyline({{0.30, 0.86}, {0.88, 0.0}}));
        letters.push_back({k, 1.08});
    }
    {
        QPainterPath e = Polyline({{0.06, 0.52}, {0.86, 0.52}});
        // The arc starts beside the right end of the crossbar and sweeps counter-clockwise to 314
        // degrees, so the opening of the e is at the lower right.
        e.addPath(Arc({0.46, 0.5}, 0.41, 2, 312));
        letters.push_back({e, 1.02});
    }
    letters.push_back({Polyline({{0.08, 0.0}, {0.08, kAscender}}), 0.42});
    letters.push_back({Polyline({{0.0, 1.0}, {0.44, 0.0}, {0.88, 1.0}}), 1.0});
    {
        QPainterPath r = Polyline({{0.06, 0.0}, {0.06, 1.0}});
        QPainterPath shoulder;
        shoulder.moveTo(0.06, 0.55);
        shoulder.cubicTo(0.12, 0.9, 0.38, 1.02, 0.68, 0.96);
        r.addPath(shoulder);
        letters.push_back({r, 0.8});
    }
    {
        // The bowl's right edge is at 0.44 + 0.41 = 0.85, so it meets the stem at 0.86 once both
        // are stroked.
        QPainterPath a = Arc({0.44, 0.5}, 0.41, 0, 360);
        a.addPath(Polyline({{0.86, 0.0}, {0.86, 1.0}}));
        letters.push_back({a, 1.08});
    }
    {
        QPainterPath y = Polyline({{0.0, 1.0}, {0.44, 0.06}});
        // The long right arm passes the foot of the short one and goes on below the baseline, to
        // -0.45, as the tail.
        y.addPath(Polyline({{0.88, 1.0}, {0.24, -0.45}}));
        letters.push_back({y, 0.9});
    }
    return letters;
}

// The wordmark's centre lines in pixels: baseline at baselineY, x-height xHeight.
QPainterPath WordmarkPath(double left, double baselineY, double xHeight, double spacing) {
    QPainterPath all;
    double x = left;
    for (const Letter& letter : Wordmark()) {
        // The call made last applies to the points first: a letter is scaled and flipped to y
        // down, then moved. With left 26, baseline 62 and x-height 30, the point (0, 1) lands on
        // (26, 32), and the letter after K starts 1.36 * 30 = 40.8 pixels further on.
        QTransform toPixels;
        toPixels.translate(x, baselineY);
        toPixels.scale(xHeight, -xHeight);
        all.addPath(toPixels.map(letter.centreLine));
        x += (letter.advance + spacing) * xHeight;
    }
    return all;
}

// Round caps reach half the width beyond each end point, which the callers' geometry has to leave
// room for.
QPen Stroke(const QColor& colour, double width) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// A seven-segment "8" in outline, the counter's own figure, as a decoration.
void DrawSegmentDigit(QPainter& painter, QRectF cell, const QColor& colour, double thick) {
    // The centre lines sit a whole stroke inside the cell; the stroke spreads only half its width,
    // so the digit stays within the cell.
    const double l = cell.left() + thick;
    const double r = cell.right() - thick;
    const double t = cell.top() + thick;
    const double m = cell.center().y();
    const double b = cell.bottom() - thick;
    // Each segment stops short of its corner so that the seven stay distinct. At a thickness of
    // 2.6 the two uprights on one side end 3.64 apart at the middle, and their round caps narrow
    // that to 1.04.
    const double gap = thick * 0.7;
    painter.setPen(Stroke(colour, thick));
    const QLineF segments[] = {
        {l + gap, t, r - gap, t}, {r, t + gap, r, m - gap}, {r, m + gap, r, b - gap},
        {l + gap, b, r - gap, b}, {l, m + gap, l, b - gap}, {l, t + gap, l, m - gap},
        {l + gap, m, r - gap, m},
    };
    for (const QLineF& segment : segments) {
        painter.drawLine(segment);
    }
}

QImage Banner() {
    QImage image(680, 93, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 680, 93);
    sky.setColorAt(0.0, kNavy);
    sky.setColorAt(1.0, kBlue);
    painter.fillRect(image.rect(), sky);

    // Faint diagonal bands for depth.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(255, 255, 255, 14));
    // Bands start at 260, 350 and so on to 710. Each leans 60 pixels to the left on its way down,
    // so the last begins beyond the right edge at the top but still shows at the bottom, from 650.
    for (int x = 260; x < 760; x += 90) {
        painter.drawPolygon(
            QPolygonF({{double(x), 0}, {x + 40.0, 0}, {x - 20.0, 93}, {x - 60.0, 93}}));
    }

    // A fanned stack of notes on the right.
    for (int i = 0; i < 4; ++i) {
        // Save and restore undo the shift and rotation of each note; without them the turns would
        // add up. The angles are -18, -9, 0 and 9 degrees, and the paper-coloured note is drawn
        // last, on top.
        painter.save();
        painter.translate(560, 58);
        painter.rotate(-18 + 9 * i);
        const QRectF note(-54, -22, 108, 44);
        painter.setPen(QPen(QColor(60, 96, 70), 1.2));
        painter.setBrush(i == 3 ? kPaper : kNoteGreen);
        painter.drawRoundedRect(note, 4, 4);
        if (i == 3) {
            painter.setPen(QPen(kNoteGreen, 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(QPointF(0, 0), 13, 13);
            painter.drawRoundedRect(note.adjusted(5, 5, -5, -5), 3, 3);
        }
        painter.restore();
    }

    // A small readout of the counter's orange digits.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(10, 28, 48));
    painter.drawRoundedRect(QRectF(372, 26, 94, 44), 5, 5);
    // The cells start at 378, 399.5, 421 and 442.5; the last ends at 460.5, inside the panel's
    // right edge at 466.
    for (int i = 0; i < 4; ++i) {
        DrawSegmentDigit(painter, QRectF(378 + i * 21.5, 31, 18, 34), kOrange, 2.6);
    }

    // The wordmark and its underline.
    const QPainterPath word = WordmarkPath(26, 62, 30, 0.28);
    // drawPath also fills with the current brush, and the readout's dark one is still set; it
    // would fill the bowls of the letters.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(Stroke(QColor(0, 0, 0, 70), 7.0));
    // The shadow goes first, two pixels down and right, so the white letters cover all but its
    // edge.
    painter.drawPath(word.translated(2, 2));
    painter.setPen(Stroke(Qt::white, 7.0));
    painter.drawPath(word);
    painter.setPen(Stroke(kOrange, 4.0));
    painter.drawLine(QPointF(28, 82), QPointF(300, 82));
    painter.end();
    return image;
}

// The icon's K, in a square of side 1 with y down.
QPainterPath IconLetter() {
    QPainterPath k = Polyline({{0.34, 0.20}, {0.34, 0.74}});
    k.addPath(Polyline({{0.70, 0.20}, {0.36, 0.50}}));
    k.addPath(Polyline({{0.46, 0.42}, {0.72, 0.74}}));
    return k;
}

QImage Icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and the rounded square leaves the corners untouched, so
    // they must be cleared. The banner needs no such step because its gradient covers the whole
    // picture.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, size, size);
    fill.setColorAt(0.0, kBlue);
    fill.setColorAt(1.0, kNavy);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // The inset, radius, stroke widths and underline here are repeated as numbers in IconSvg for
    // size 32, for example 32 * 0.18 = 5.76. Change both together.
    painter.drawRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), size * 0.18, size * 0.18);
    QTransform toPixels;
    toPixels.scale(size, size);
    // The smallest icon gets a relatively heavier letter: 16 * 0.15 = 2.4 pixels, where 0.12 would
    // give only 1.92.
    painter.setPen(Stroke(Qt::white, size * (size <= 16 ? 0.15 : 0.12)));
    painter.drawPath(toPixels.map(IconLetter()));
    painter.setPen(Stroke(kOrange, size * 0.09));
    painter.drawLine(QPointF(size * 0.26, size * 0.87), QPointF(size * 0.74, size * 0.87));
    painter.end();
    return image;
}

// Turns a painter path into the d attribute of an SVG path, with absolute M, L and C commands.
QString SvgPathData(const QPainterPath& path) {
    QString data;
    QTextStream out(&data);
    // In the stream's default notation this means four significant digits, so 0.34 * 32 is written
    // as 10.88.
    out.setRealNumberPrecision(4);
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo()) {
            out << "M" << e.x << ' ' << e.y << ' ';
        } else if (e.isLineTo()) {
            out << "L" << e.x << ' ' << e.y << ' ';
        } else if (e.isCurveTo()) {
            // QPainterPath stores a cubic curve as three elements: the first control point, the
            // second, and the end point. All three are read here, and the index then skips the two
            // extra ones.
            const QPainterPath::Element c2 = path.elementAt(i + 1);
            const QPainterPath::Element end = path.elementAt(i + 2);
            out << "C" << e.x << ' ' << e.y << ' ' << c2.x << ' ' << c2.y << ' ' << end.x << ' '
                << end.y << ' ';
            i += 2;
        }
    }
    return data.trimmed();
}

QString IconSvg() {
    QTransform toUnits;
    // IconLetter is drawn in a unit square; 32 matches the viewBox below.
    toUnits.scale(32, 32);
    return QStringLiteral(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!-- SPDX-License-Identifier: MIT -->\n"
               "<!-- The Kelvray icon; made by res/artwork/MakeArtwork.cpp. -->\n"
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" "
               "viewBox=\"0 0 32 32\">\n"
               "  <title>Kelvray</title>\n"
               "  <defs>\n"
               "    <linearGradient id=\"fill\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">\n"
               "      <stop offset=\"0\" stop-color=\"%1\"/>\n"
               "      <stop offset=\"1\" stop-color=\"%2\"/>\n"
               "    </linearGradient>\n"
               "  </defs>\n"
               "  <rect x=\"0.5\" y=\"0.5\" width=\"31\" height=\"31\" rx=\"5.76\" "
               "fill=\"url(#fill)\"/>\n"
               "  <path d=\"%3\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"3.84\" "
               "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n"
               "  <path d=\"M8.32 27.84 L23.68 27.84\" fill=\"none\" stroke=\"%4\" "
               "stroke-width=\"2.88\" stroke-linecap=\"round\"/>\n"
               "</svg>\n")
        .arg(kBlue.name(), kNavy.name(), SvgPathData(toUnits.map(IconLetter())), kOrange.name());
}

// The originals are 256-colour pictures; keep that depth. Colours are rounded to 5 bits
// a channel and the 255 most frequent kept (each other colour maps to its nearest),
// with one index for transparent pixels: no dither noise in the small icons.
QImage ToIndexed(const QImage& source) {
    // The sources hold premultiplied colours. Straight alpha gives half-transparent edge pixels
    // their real colour, not a darkened one, before they are counted.
    const QImage argb = source.convertToFormat(QImage::Format_ARGB32);
    auto rounded = [](QRgb c) {
        // Rounds to the nearest multiple of 8: 220 becomes 224 and 129 becomes 128. From 252 up
        // the result would be 256, hence the cap at 255.
        auto five = [](int v) { return std::min(255, (v + 4) & ~7); };
        return qRgb(five(qRed(c)), five(qGreen(c)), five(qBlue(c)));
    };
    std::map<QRgb, int> counts;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb c = argb.pixel(x, y);
            // The second pass must split at the same alpha. Then every colour it looks up was
            // counted here, and the palette has at least one opaque entry whenever nearest runs.
            if (qAlpha(c) >= 128) {
                ++counts[rounded(c)];
            }
        }
    }
    std::vector<std::pair<int, QRgb>> byCount;
    for (const auto& [colour, count] : counts) {
        byCount.emplace_back(count, colour);
    }
    // Most frequent first; equal counts are ordered by colour value, so the palette comes out the
    // same on each run.
    std::sort(byCount.begin(), byCount.end(), std::greater<>());
    // Index 0 is the transparent entry, which the second pass writes directly.
    QList<QRgb> palette{qRgba(0, 0, 0, 0)};
    for (std::size_t i = 0; i < byCount.size() && palette.size() < 256; ++i) {
        palette.push_back(byCount[i].second);
    }
    auto nearest = [&palette](QRgb c) {
        // The search starts at 1 so that an opaque pixel never becomes transparent. A colour in
        // the palette finds itself at distance 0, and on a tie the earlier, more frequent entry
        // wins.
        int best = 1;
        int bestDistance = INT_MAX;
        for (int i = 1; i < palette.size(); ++i) {
            const int dr = qRed(c) - qRed(palette[i]);
            const int dg = qGreen(c) - qGreen(palette[i]);
            const int db = qBlue(c) - qBlue(palette[i]);
            const int distance = dr * dr + dg * dg + db * db;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
        }
        return best;
    };
    QImage indexed(argb.size(), QImage::Format_Indexed8);
    indexed.setColorTable(palette);
    // Remembers the answer for each rounded colour, so the palette is searched once per colour and
    // not once per pixel.
    std::map<QRgb, int> indexOf;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QRgb c = argb.pixel(x, y);
            if (qAlpha(c) < 128) {
                indexed.setPixel(x, y, 0);
                continue;
            }
            const QRgb key = rounded(c);
            auto found = indexOf.find(key);
            if (found == indexOf.end()) {
                found = indexOf.emplace(key, nearest(key)).first;
            }
            indexed.setPixel(x, y, static_cast<uint>(found->second));
        }
    }
    return indexed;
}

bool SaveIndexed(const QImage& image, const QString& path) {
    return ToIndexed(image).save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument the files go into the current folder. The folder must exist already, as
    // nothing here creates it.
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));
    bool ok = SaveIndexed(Banner(), out.filePath(QStringLiteral("banner.png")));
    // The save stands to the left of && so that it runs even after an earlier failure; with ok
    // first, the remaining files would be skipped.
    ok = SaveIndexed(Icon(32), out.filePath(QStringLiteral("icon-32.png"))) && ok;
    ok = SaveIndexed(Icon(16), out.filePath(QStringLiteral("icon-16.png"))) && ok;
    ok = SaveIndexed(Icon(48), out.filePath(QStringLiteral("icon-48.png"))) && ok;
    QFile svg(out.filePath(QStringLiteral("icon.svg")));
    // Opened without the Text flag, so line ends stay as LF on Windows too and the output is the
    // same everywhere.
    if (svg.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ok = svg.write(IconSvg().toUtf8()) > 0 && ok;
    } else {
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "counter_make_artwork: cannot write into %s\n",
                     qPrintable(out.absolutePath()));
        return 1;
    }
    return 0;
}
