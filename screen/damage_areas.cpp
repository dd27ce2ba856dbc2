// Damaged areas: joined when near, grabbed whole when large, compared over three passes.
#include "damage_areas.h"

#include <algorithm>

namespace {

constexpr int AllRowsDue = (1 << TDamageAreas::RowSpacing) - 1;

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
        areas.append(TArea {rect, AllRowsDue, 0, true});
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

void TDamageAreas::add(const QVector<QRect>& aRects)
{
    for (const QRect& rect : aRects)
        fAreas.append(TArea {rect, AllRowsDue, 0, true});
    joinAreas(fAreas);
}

QVector<TDamageAreas::TDueRows> TDamageAreas::takeNextRows()
{
    QVector<TDueRows> due;
    due.reserve(fAreas.size());
    for (TArea& area : fAreas) {
        if (area.fresh) {
            area.nextRemainder = remainderOf(area.rect.top());
            area.fresh = false;
        }
        int remainder = area.nextRemainder;
        while (!(area.rowsDue & (1 << remainder)))
            remainder = (remainder + 1) % RowSpacing;
        area.rowsDue &= ~(1 << remainder);
        area.nextRemainder = (remainder + 1) % RowSpacing;
        due.append(TDueRows {area.rect, remainderOf(remainder - area.rect.top())});
    }
    fAreas.erase(std::remove_if(fAreas.begin(), fAreas.end(), [](const TArea& aArea) { return aArea.rowsDue == 0; }),
                 fAreas.end());
    return due;
}

void TDamageAreas::joinInto(TArea& aArea, const TArea& aOther)
{
    // The rows due stay due, and the turns of an area already under way go on (starting them again at every new
    // piece of damage would leave the same rows out each time).
    aArea.rect |= aOther.rect;
    aArea.rowsDue |= aOther.rowsDue;
    if (aArea.fresh && !aOther.fresh)
        aArea.nextRemainder = aOther.nextRemainder;
    aArea.fresh = aArea.fresh && aOther.fresh;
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
