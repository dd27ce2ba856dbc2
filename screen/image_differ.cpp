// Change detection: whole-row compares first, pixels only in rows that changed, runs joined into rectangles.
#include "image_differ.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// Two changed pixels of one row with up to this many equal pixels between them share a run (26 + the closing one).
constexpr int RunJoinDistance = 25;
// An accumulated rectangle still takes runs that start this many rows below its bottom.
constexpr int NearRows = 10;

// Bytes per pixel by image depth; 0 for depths that do not fill whole bytes (those images cannot be compared).
int bytesPerPixel(int aDepth)
{
    switch (aDepth) {
    case 8: return 1;
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return (aDepth > 0 && aDepth % 8 == 0) ? aDepth / 8 : 0;
    }
}

// The colour bits of an RGB32 pixel; its top byte is padding that the server may fill as it likes.
constexpr quint32 ColourBits = 0x00ffffffu;

inline quint32 pixel32(const uchar* aRow, size_t aX)
{
    quint32 value;
    std::memcpy(&value, aRow + aX * 4, 4);
    return value;
}

// Whether two rows of RGB32 pixels differ in a colour, whatever their padding bytes hold.
bool coloursDiffer(const uchar* aA, const uchar* aB, size_t aPixels)
{
    // Blocks without an early exit inside, so the compiler can compare a block in a few vector operations.
    constexpr size_t Block = 16;
    size_t x = 0;
    for (; x + Block <= aPixels; x += Block) {
        quint32 differing = 0;
        for (size_t i = 0; i < Block; ++i)
            differing |= pixel32(aA, x + i) ^ pixel32(aB, x + i);
        if (differing & ColourBits)
            return true;
    }
    for (; x < aPixels; ++x)
        if ((pixel32(aA, x) ^ pixel32(aB, x)) & ColourBits)
            return true;
    return false;
}

// Masked: the pixels are RGB32, whose padding byte is no part of what is compared.
template <int Bpp, bool Masked> inline bool pixelDiffers(const uchar* aA, const uchar* aB, int aX, int /*aBpp*/)
{
    if constexpr (Bpp == 4) {
        const quint32 differing = pixel32(aA, static_cast<size_t>(aX)) ^ pixel32(aB, static_cast<size_t>(aX));
        return Masked ? (differing & ColourBits) != 0 : differing != 0;
    } else if constexpr (Bpp == 2) {
        quint16 a, b;
        std::memcpy(&a, aA + aX * 2, 2);
        std::memcpy(&b, aB + aX * 2, 2);
        return a != b;
    } else if constexpr (Bpp == 1) {
        return aA[aX] != aB[aX];
    } else {
        return std::memcmp(aA + aX * Bpp, aB + aX * Bpp, Bpp) != 0;
    }
}

template <> inline bool pixelDiffers<0, false>(const uchar* aA, const uchar* aB, int aX, int aBpp)
{
    return std::memcmp(aA + aX * aBpp, aB + aX * aBpp, aBpp) != 0;
}

// Storage for a fixed number of rectangles, each made when it is first written: no entry is read before that, so
// the tables cost nothing for the entries a call does not use (a call over a small area uses few).
template <int Count> class TRectTable
{
public:
    QRect& operator[](int aIndex) { return entries()[aIndex]; }
    // Makes entry aIndex (a new one, or one to overwrite) hold aRect.
    void put(int aIndex, const QRect& aRect) { new (&entries()[aIndex]) QRect(aRect); }

private:
    QRect* entries() { return std::launder(reinterpret_cast<QRect*>(fStorage)); }
    alignas(QRect) unsigned char fStorage[sizeof(QRect) * Count];
};
static_assert(std::is_trivially_destructible_v<QRect>);

// Working storage of one call: the runs of the current row and the accumulated rectangles.
struct TDiffState
{
    TRectTable<TImageDiffer::MaxRuns> runs;
    TRectTable<TImageDiffer::MaxRects> rects;
    int runCount = 0;  // M
    int rectCount = 0; // L
    int hint = 0;      // h: rectangles at or below it are no longer examined
};

// Gathers the changed pixels of row y into runs 1..M. Every run is two rows high (clipped to the area) and reaches
// two pixels right of its last changed pixel (clipped to the area's last column).
template <int Bpp, bool Masked>
int scanRow(TDiffState& aState, const uchar* aCur, const uchar* aPrev, const QRect& aArea, int aY, int aBpp)
{
    const int x2 = aArea.right();
    const int bottom = std::min(aY + 1, aArea.bottom());
    auto& runs = aState.runs;
    int m = 0;
    bool open = false;
    for (int x = aArea.left(); x <= x2; ++x) {
        if (pixelDiffers<Bpp, Masked>(aCur, aPrev, x, aBpp)) {
            if (open)
                continue;
            if (m > 0 && (runs[m].right() + RunJoinDistance >= x || m == TImageDiffer::MaxRuns - 1)) {
                // Reopen the last run (also when the run table is full: the last run then reaches further).
            } else {
                ++m;
                runs.put(m, QRect(x, aY, 1, 1));
            }
            open = true;
        } else if (open) {
            runs[m].setRight(std::min(x + 1, x2));
            runs[m].setBottom(bottom);
            open = false;
        }
    }
    if (open) {
        runs[m].setRight(x2);
        runs[m].setBottom(bottom);
    }
    return m;
}

using ScanFn = int (*)(TDiffState&, const uchar*, const uchar*, const QRect&, int, int);

ScanFn scanFunction(int aBpp, bool aMasked)
{
    switch (aBpp) {
    case 1:
        return &scanRow<1, false>;
    case 2:
        return &scanRow<2, false>;
    case 3:
        return &scanRow<3, false>;
    case 4:
        return aMasked ? &scanRow<4, true> : &scanRow<4, false>;
    default:
        return &scanRow<0, false>;
    }
}

// Joins the runs of one row into the accumulated rectangles. False when the table became full: its last entry
// then covers the rest of the area from this row down, so nothing further needs comparing.
bool mergeRow(TDiffState& aState, const QRect& aArea, int aY)
{
    auto& rects = aState.rects;
    const int l0 = aState.rectCount;
    bool nearSeen = false;
    for (int i = 1; i <= aState.runCount; ++i) {
        QRect p = aState.runs[i];
        bool covering = false;
        bool absorbed = false;
        int cover = 0;
        for (int k = aState.hint + 1; k <= l0; ++k) {
            QRect& rk = rects[k];
            if (rk.bottom() + NearRows < p.top())
                continue;
            if (!nearSeen) {
                aState.hint = k - 1;
                nearSeen = true;
            }
            if (!covering && p.left() >= rk.left() - RunJoinDistance && p.right() <= rk.right() + RunJoinDistance) {
                rk.setLeft(std::min(rk.left(), p.left()));
                rk.setRight(std::max(rk.right(), p.right()));
                rk.setBottom(p.bottom());
                absorbed = true;
                break;
            }
            if (p.left() <= rk.left() && p.right() >= rk.right()) {
                if (!covering) {
                    rk.setLeft(p.left());
                    rk.setRight(p.right());
                    rk.setBottom(p.bottom());
                    p.setTop(rk.top());
                    cover = k;
                    covering = true;
                } else {
                    QRect& rc = rects[cover];
                    rc.setLeft(std::min(rc.left(), rk.left()));
                    rc.setRight(std::max(rc.right(), rk.right()));
                    rc.setTop(std::min(rc.top(), rk.top()));
                    rk = QRect();
                }
            }
        }
        if (absorbed || covering)
            continue;
        if (aState.rectCount + 1 == TImageDiffer::MaxRects - 1) {
            // Last free entry: one rectangle takes everything from this row to the bottom of the area.
            rects.put(++aState.rectCount, QRect(QPoint(aArea.left(), aY), aArea.bottomRight()));
            return false;
        }
        rects.put(++aState.rectCount, p);
    }
    return true;
}

} // namespace

bool TImageDiffer::compareImages(QImage& aCurrent, QImage& aPrevious, QRect aArea, int aPhase, int aStep,
                                 QList<QRect>& aResult, bool& aIncompatible)
{
    aIncompatible = false;
    if (aCurrent.depth() != aPrevious.depth() || aCurrent.width() != aPrevious.width()
        || aCurrent.height() != aPrevious.height()) {
        aIncompatible = true;
        return false;
    }

    const int step = aStep > 0 ? aStep : 1;
    const int phase = std::clamp(aPhase, 0, step - 1);
    const QRect r = aArea.intersected(aCurrent.rect());
    if (r.isEmpty())
        return false;
    const int bpp = bytesPerPixel(aCurrent.depth());
    if (bpp == 0) {
        aIncompatible = true;
        return false;
    }
    const int increment = step <= 1 ? 1 : step - 1;
    const size_t rowBytes = static_cast<size_t>(r.width()) * static_cast<size_t>(bpp);
    const size_t rowOffset = static_cast<size_t>(r.left()) * static_cast<size_t>(bpp);
    // Both images RGB32: their padding bytes are not compared.
    const bool masked = aCurrent.format() == QImage::Format_RGB32 && aPrevious.format() == QImage::Format_RGB32;
    const ScanFn scan = scanFunction(bpp, masked);

    TDiffState state;
    // Rows run down to the area's last row, so that no row is left out of every phase.
    for (int y = r.top() + phase; y <= r.bottom(); y += increment) {
        const uchar* cur = aCurrent.constScanLine(y);
        const uchar* prev = aPrevious.constScanLine(y);
        if (std::memcmp(cur + rowOffset, prev + rowOffset, rowBytes) == 0
            || (masked && !coloursDiffer(cur + rowOffset, prev + rowOffset, static_cast<size_t>(r.width()))))
            continue;
        state.runCount = scan(state, cur, prev, r, y, bpp);
        if (state.runCount == 0)
            continue;
        if (state.rectCount == 0) {
            for (int i = 1; i <= state.runCount; ++i)
                state.rects.put(i, state.runs[i]);
            state.rectCount = state.runCount;
            state.runCount = 0;
            continue;
        }
        const bool room = mergeRow(state, r, y);
        state.runCount = 0;
        if (!room)
            break;
    }

    for (int i = 1; i <= state.rectCount; ++i) {
        const QRect& rect = state.rects[i];
        if (rect.right() >= rect.left() && rect.bottom() >= rect.top())
            aResult.append(rect);
    }
    return !aResult.isEmpty();
}
