// TNotificationTreeWidget: preferred size and item counts of the panel's session list.
#include "notification_tree_widget.h"

// Lets the panel set the session list's size hint. sizeHint starts from QTreeWidget's own hint and
// replaces each dimension that has a positive stored value. getItemCount counts an item plus all
// its descendants recursively and returns 0 for null; totalItemCount adds that up over the
// top-level items.
TNotificationTreeWidget::TNotificationTreeWidget(QWidget* aParent)
    : QTreeWidget(aParent)
{
}

QSize TNotificationTreeWidget::sizeHint() const
{
    QSize hint = QTreeWidget::sizeHint();
    if (fPreferredWidth > 0)
        hint.setWidth(fPreferredWidth);
    if (fPreferredHeight > 0)
        hint.setHeight(fPreferredHeight);
    return hint;
}

void TNotificationTreeWidget::setPreferredSize(int aWidth, int aHeight)
{
    fPreferredWidth = aWidth;
    fPreferredHeight = aHeight;
    // Makes the layout read sizeHint again, so the new preferred size takes effect.
    updateGeometry();
}

int TNotificationTreeWidget::getItemCount(QTreeWidgetItem* aItem)
{
    if (!aItem)
        return 0;
    int count = 1;
    for (int i = 0; i < aItem->childCount(); ++i)
        count += getItemCount(aItem->child(i));
    return count;
}

int TNotificationTreeWidget::totalItemCount() const
{
    int count = 0;
    for (int i = 0; i < topLevelItemCount(); ++i)
        count += getItemCount(topLevelItem(i));
    return count;
}
