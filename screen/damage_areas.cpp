// Damaged areas: joined when near, grabbed whole when large, compared over three passes.
#include "damage_areas.h"

#include <algorithm>

namespace {

int remainderOf(int aRow)
{
    return (aRow % TDamageAreas::RowSpacing + TDamageAreas::RowSpacing) % TDamageAreas::RowSpacing;
}

qint64 areaOf(const QRect& aRect)
{
    return aRect.isEmpty() ? 0 : qint64(aRect.width()) * aRect.height();
}

} // namespace

QVector<QRect> TDamageAreas::join(const QVector<QRect>& aRects)
{
    QVector<TArea> areas;
    areas.reserve(aRects.size());
    for (const QRect& rect : aRects)
        areas.append(TArea::fresh(rect));
    joinAreas(areas);
    QVector<QRect> joined;
    joined.reserve(areas.size());
    for (const TArea& area : qAsConst(areas))
        joined.append(area.rect);
    return joined;
}

bool TDamageAreas::coversMostOf(const QVector<QRect>& aJoined, const QRect& aScreen)
{
    qint64 covered = 0;
    for (const QRect& rect : aJoined)
        covered += areaOf(rect.intersected(aScreen));
    return covered * 2 >= areaOf(aScreen);
}

TDamageAreas::TArea TDamageAreas::TArea::fresh(const QRect& aRect)
{
    TArea area;
    area.rect = aRect;
    area.passesLeft.fill(RowSpacing);
    return area;
}

bool TDamageAreas::TArea::isDue() const
{
    return std::any_of(passesLeft.begin(), passesLeft.end(), [](int aLeft) { return aLeft > 0; });
}

void TDamageAreas::add(const QVector<QRect>& aRects)
{
    for (const QRect& rect : aRects)
        fAreas.append(TArea::fresh(rect));
    joinAreas(fAreas);
}

QVector<TDamageAreas::TDueRows> TDamageAreas::takeNextRows()
{
    QVector<TDueRows> due;
    due.reserve(fAreas.size());
    for (TArea& area : fAreas) {
        // Looked at from the top row's remainder on, so that fresh damage, all of it due alike, starts at its top.
        const int top = remainderOf(area.rect.top());
        bool compared = false;
        for (int i = 0; i < RowSpacing; ++i) {
            const int remainder = (top + i) % RowSpacing;
            if (area.passesLeft[remainder] == 1) {
                compareRows(area, remainder, due);
                compared = true;
            }
        }
        if (!compared) {
            int soonest = -1;
            for (int i = 0; i < RowSpacing; ++i) {
                const int remainder = (top + i) % RowSpacing;
                const int left = area.passesLeft[remainder];
                if (left > 0 && (soonest < 0 || left < area.passesLeft[soonest]))
                    soonest = remainder;
            }
            if (soonest >= 0)
                compareRows(area, soonest, due);
        }
        for (int& left : area.passesLeft)
            left = left > 0 ? left - 1 : 0;
    }
    fAreas.erase(std::remove_if(fAreas.begin(), fAreas.end(), [](const TArea& aArea) { return !aArea.isDue(); }),
                 fAreas.end());
    return due;
}

void TDamageAreas::compareRows(TArea& aArea, int aRemainder, QVector<TDueRows>& aDue)
{
    aDue.append(TDueRows {aArea.rect, remainderOf(aRemainder - aArea.rect.top())});
    aArea.passesLeft[aRemainder] = 0;
}

void TDamageAreas::joinInto(TArea& aArea, const TArea& aOther)
{
    // Each remainder's rows keep the nearest last pass of either part: the joined area's turns promise nothing to
    // rows that came with another part.
    aArea.rect |= aOther.rect;
    for (int r = 0; r < RowSpacing; ++r) {
        const int mine = aArea.passesLeft[r];
        const int other = aOther.passesLeft[r];
        aArea.passesLeft[r] = mine == 0 ? other : other == 0 ? mine : std::min(mine, other);
    }
}

void TDamageAreas::joinAreas(QVector<TArea>& aAreas)
{
    aAreas.erase(std::remove_if(aAreas.begin(), aAreas.end(), [](const TArea& aArea) { return aArea.rect.isEmpty(); }),
                 aAreas.end());
    if (aAreas.size() > MaxAreas) {
        TArea all = aAreas.first();
        for (const TArea& area : qAsConst(aAreas))
            joinInto(all, area);
        aAreas = {all};
        return;
    }
    // A join can bring an area near one that it was not near before, so the pairs are looked at again until a
    // round joins nothing.
    bool joined = true;
    while (joined) {
        joined = false;
        for (int i = 0; i < aAreas.size(); ++i) {
            for (int j = i + 1; j < aAreas.size();) {
                const QRect reach =
                    aAreas.at(i).rect.adjusted(-JoinDistance, -JoinDistance, JoinDistance, JoinDistance);
                if (!reach.intersects(aAreas.at(j).rect)) {
                    ++j;
                    continue;
                }
                joinInto(aAreas[i], aAreas.at(j));
                aAreas.remove(j);
                joined = true;
            }
        }
    }
}
