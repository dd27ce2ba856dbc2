// Parameters of one screen session, and the plain rectangle of the frame record.
#pragma once

#include "my_xml_base.h"

#include <QRect>

class TXmlRspConfigMsg : public TMyXmlBase
{
public:
    TXmlRspConfigMsg();
    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    quint8 pixel_format = 0;
    int cpu_usage = 0;
    int fps = 0;
    quint32 flags = 0;
    bool use_caching = false;
    bool need_cursor_image = false;
    qint64 terminal_session_id = 0;
    qint64 const_terminal_session_id = 0;
    quint32 screen_width = 0;
    quint32 screen_height = 0;
};

// right and bottom are inclusive: the last column and row inside the rectangle.
struct TVclRect
{
    qint32 left = 0;
    qint32 top = 0;
    qint32 right = 0;
    qint32 bottom = 0;

    void formQRect(const QRect& aRect);
};
