// Change detection: whole-row compares first, pixels only in rows that changed, runs joined into rectangles.
#include "image_differ.h"

#include <algorithm>
#include <cstring>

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

template <int Bpp>
inline bool pixelDiffers(const uchar* aA, const uchar* aB, int aX, int /*aBpp*/)
{
    if constexpr (Bpp == 4) {
        quint32 a, b;
        std::memcpy(&a, aA + aX * 4, 4);
        std::memcpy(&b, aB + aX * 4, 4);
        return a != b;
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

template <>
inline bool pixelDiffers<0>(const uchar* aA, const uchar* aB, int aX, int aBpp)
{
    return std::memcmp(aA + aX * aBpp, aB + aX * aBpp, aBpp) != 0;
}

// Working storage of one call: the runs of the current row and the accumulated rectangles.
struct TDiffState
{
    QRect runs[TImageDiffer::MaxRuns];
    QRect rects[TImageDiffer::MaxRects];
    int runCount = 0;  // M
    int rectCount = 0; // L
    int hint = 0;      // h: rectangles at or below it are no longer examined
};

// Gathers the changed pixels of row y into runs 1..M. Every run is two rows high (clipped to the area) and reaches
// two pixels right of its last changed pixel (clipped to the area's last column).
template <int Bpp>
int scanRow(TDiffState& aState, const uchar* aCur, const uchar* aPrev, const QRect& aArea, int aY, int aBpp)
{
    const int x2 = aArea.right();
    const int bottom = std::min(aY + 1, aArea.bottom());
    QRect* runs = aState.runs;
    int m = 0;
    bool open = false;
    for (int x = aArea.left(); x <= x2; ++x) {
        if (pixelDiffers<Bpp>(aCur, aPrev, x, aBpp)) {
            if (open)
                continue;
            if (m > 0 && (runs[m].right() + RunJoinDistance >= x || m == TImageDiffer::MaxRuns - 1)) {
                // Reopen the last run (also when the run table is full: the last run then reaches further).
            } else {
                ++m;
                runs[m] = QRect(x, aY, 1, 1);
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

ScanFn scanFunction(int aBpp)
{
    switch (aBpp) {
    case 1: return &scanRow<1>;
    case 2: return &scanRow<2>;
    case 3: return &scanRow<3>;
    case 4: return &scanRow<4>;
    default: return &scanRow<0>;
    }
}

// Joins the runs of one row into the accumulated rectangles. False when the table became full: its last entry
// then covers the rest of the area from this row down, so nothing further needs comparing.
bool mergeRow(TDiffState& aState, const QRect& aArea, int aY)
{
    QRect* rects = aState.rects;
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
            rects[++aState.rectCount] = QRect(QPoint(aArea.left(), aY), aArea.bottomRight());
            return false;
        }
        rects[++aState.rectCount] = p;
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
    const ScanFn scan = scanFunction(bpp);

    TDiffState state;
    // Rows run down to the area's last row, so that no row is left out of every phase.
    for (int y = r.top() + phase; y <= r.bottom(); y += increment) {
        const uchar* cur = aCurrent.constScanLine(y);
        const uchar* prev = aPrevious.constScanLine(y);
        if (std::memcmp(cur + rowOffset, prev + rowOffset, rowBytes) == 0)
            continue;
        state.runCount = scan(state, cur, prev, r, y, bpp);
        if (state.runCount == 0)
            continue;
        if (state.rectCount == 0) {
            std::copy(state.runs + 1, state.runs + 1 + state.runCount, state.rects + 1);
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
