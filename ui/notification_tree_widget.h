// The notification panel's session list: a tree whose preferred size the panel sets from its rows.
#pragma once

#include <QTreeWidget>

class TNotificationTreeWidget : public QTreeWidget
{
    Q_OBJECT
public:
    explicit TNotificationTreeWidget(QWidget* aParent = nullptr);

    // The tree's own size hint with each stored component above 0 put in its place.
    QSize sizeHint() const override;
    // A component of 0 or less leaves the tree's own.
    void setPreferredSize(int aWidth, int aHeight);
    QSize preferredSize() const { return QSize(fPreferredWidth, fPreferredHeight); }

    // The item itself and every item below it, at every depth.
    static int getItemCount(QTreeWidgetItem* aItem);
    // Every item of the tree.
    int totalItemCount() const;

private:
    int fPreferredWidth = -1;
    int fPreferredHeight = -1;
};
