// Change detection: the rectangles in which two captures of the screen differ.
#pragma once

#include <QImage>
#include <QList>
#include <QRect>

class TImageDiffer
{
public:
    // Row runs and accumulated rectangles one call can hold; index 0 of each is a sentinel.
    static constexpr int MaxRuns = 2048;
    static constexpr int MaxRects = 10000;

    // Compares every (step - 1)-th row of aArea, starting phase rows down, and appends the changed rectangles
    // (inclusive coordinates) to aResult. aIncompatible tells whether the images could not be compared at all.
    // True when aResult is non-empty afterwards. Between two RGB32 images only the colours count: the top byte of
    // their pixels is padding.
    static bool compareImages(QImage& aCurrent, QImage& aPrevious, QRect aArea, int aPhase, int aStep,
                              QList<QRect>& aResult, bool& aIncompatible);
};
