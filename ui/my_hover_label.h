// A label that reports the pointer entering, leaving and pressing it: the notification panel's mini tab.
#pragma once

#include <QLabel>

class TMyHoverLabel : public QLabel
{
    Q_OBJECT
public:
    explicit TMyHoverLabel(QWidget* aParent = nullptr);

signals:
    void mouseEnterEvent(TMyHoverLabel& aSender, QEvent* aEvent);
    void mouseLeaveEvent(TMyHoverLabel& aSender, QEvent* aEvent);
    // Every press, of any button, before the label's own press handling.
    void mouseClickEvent(TMyHoverLabel& aSender, QMouseEvent* aEvent);

protected:
    void mousePressEvent(QMouseEvent* aEvent) override;
    void enterEvent(QEvent* aEvent) override;
    void leaveEvent(QEvent* aEvent) override;
};
