// TMyHoverLabel: a label that reports hover and presses.
#include "my_hover_label.h"

#include <QMouseEvent>

TMyHoverLabel::TMyHoverLabel(QWidget* aParent)
    : QLabel(aParent)
{
}

// Each handler emits before passing the event to QLabel, so slots see it first; sending the label
// itself lets one slot tell several labels apart.
void TMyHoverLabel::mousePressEvent(QMouseEvent* aEvent)
{
    emit mouseClickEvent(*this, aEvent);
    QLabel::mousePressEvent(aEvent);
}

void TMyHoverLabel::enterEvent(QEvent* aEvent)
{
    emit mouseEnterEvent(*this, aEvent);
    QLabel::enterEvent(aEvent);
}

void TMyHoverLabel::leaveEvent(QEvent* aEvent)
{
    emit mouseLeaveEvent(*this, aEvent);
    QLabel::leaveEvent(aEvent);
}
