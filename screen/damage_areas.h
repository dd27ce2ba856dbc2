// The parts of the screen that the X server reported damaged: what to grab, and which of their rows still wait for
// a comparison.
#pragma once

#include <QRect>
#include <QVector>

#include <array>

// Change detection compares every third row of an area per pass, so each damaged area is compared in three passes,
// one for each remainder of the row numbers divided by three: every damaged row is compared within the three passes
// that follow its damage. The first pass over fresh damage compares its top row and every
// third below, so that the change of a whole area mostly goes out in that pass. Areas near each other are joined,
// so that a comparison over the joined area finds the rectangles that one over the whole screen would find there;
// a joined area keeps, for each remainder, the nearest of its parts' last passes, since its parts may have come at
// different passes and be compared on different turns. A pass compares the rows of every remainder whose last pass
// it is (once in a while two or three remainders of one area, after a join), and otherwise the rows due soonest.
class TDamageAreas
{
public:
    // The rows of an area that one pass compares lie this many rows apart.
    static constexpr int RowSpacing = 3;
    // Rectangles closer than this, across or down, are grabbed and compared as one.
    static constexpr int JoinDistance = 32;
    // Past this many rectangles, joining them one by one costs more than comparing their bounding rectangle.
    static constexpr int MaxAreas = 64;

    // aRects (empty ones dropped) joined until no two are nearer than JoinDistance; every given rectangle lies
    // within one of the result's.
    static QVector<QRect> join(const QVector<QRect>& aRects);
    // Whether joined damage is large enough to be grabbed as the whole of aScreen in one request: it covers at
    // least half of it.
    static bool coversMostOf(const QVector<QRect>& aJoined, const QRect& aScreen);

    // One comparison that a pass owes: the area, and the phase that names its rows (the phase-th row from its top
    // and every third below).
    struct TDueRows
    {
        QRect area;
        int phase = 0;
    };

    // Damage whose every row still needs comparing.
    void add(const QVector<QRect>& aRects);
    // The comparisons of one pass, one for each area; their rows then count as compared, and areas whose rows
    // all were are done.
    QVector<TDueRows> takeNextRows();
    bool isEmpty() const { return fAreas.isEmpty(); }
    void clear() { fAreas.clear(); }

private:
    struct TArea
    {
        // Damage that comes before a pass is due within that pass and the two after it.
        static TArea fresh(const QRect& aRect);
        bool isDue() const;

        QRect rect;
        // For the rows whose number leaves the remainder r: how many passes, this one included, are left to compare
        // them in; 0 once they are compared.
        std::array<int, RowSpacing> passesLeft {};
    };
    // Appends the comparison of aArea's rows of aRemainder to aDue; they count as compared.
    static void compareRows(TArea& aArea, int aRemainder, QVector<TDueRows>& aDue);
    static void joinInto(TArea& aArea, const TArea& aOther);
    static void joinAreas(QVector<TArea>& aAreas);

    QVector<TArea> fAreas;
};
