// The screen-session parameter record "rsp_config_msg" and the inclusive rectangle.
#include "rsp_classes.h"

// Names the root element under which this record is written and read.
TXmlRspConfigMsg::TXmlRspConfigMsg()
{
    fXmlRootName = QStringLiteral("rsp_config_msg");
}

// The fields go out in a fixed order under their own names: pixel_format widened to int32, flags
// and the screen size as unsigned 32-bit, and both session ids as 64-bit.
void TXmlRspConfigMsg::serializeToNode(QDomElement& aNode)
{
    writeInt32NodeValue(aNode, QStringLiteral("pixel_format"), pixel_format);
    writeInt32NodeValue(aNode, QStringLiteral("cpu_usage"), cpu_usage);
    writeInt32NodeValue(aNode, QStringLiteral("fps"), fps);
    writeUInt32NodeValue(aNode, QStringLiteral("flags"), flags);
    writeBoolNodeValue(aNode, QStringLiteral("use_caching"), use_caching);
    writeBoolNodeValue(aNode, QStringLiteral("need_cursor_image"), need_cursor_image);
    writeInt64NodeValue(aNode, QStringLiteral("terminal_session_id"), terminal_session_id);
    writeInt64NodeValue(aNode, QStringLiteral("const_terminal_session_id"), const_terminal_session_id);
    writeUInt32NodeValue(aNode, QStringLiteral("screen_width"), screen_width);
    writeUInt32NodeValue(aNode, QStringLiteral("screen_height"), screen_height);
}

// Every field is assigned here, so none keeps a value from before the read; a pixel_format that
// arrived as 511 (0x1FF) or as -1 becomes 255.
void TXmlRspConfigMsg::unSerializeFromNode(QDomElement& aNode)
{
    // The byte travels as an int32; only its low 8 bits are kept.
    pixel_format = static_cast<quint8>(readInt32NodeValue(aNode, QStringLiteral("pixel_format"), 0) & 0xFF);
    cpu_usage = readInt32NodeValue(aNode, QStringLiteral("cpu_usage"), 0);
    fps = readInt32NodeValue(aNode, QStringLiteral("fps"), 0);
    flags = readUInt32NodeValue(aNode, QStringLiteral("flags"), 0);
    use_caching = readBoolNodeValue(aNode, QStringLiteral("use_caching"), false);
    need_cursor_image = readBoolNodeValue(aNode, QStringLiteral("need_cursor_image"), false);
    terminal_session_id = readInt64NodeValue(aNode, QStringLiteral("terminal_session_id"), 0);
    const_terminal_session_id = readInt64NodeValue(aNode, QStringLiteral("const_terminal_session_id"), 0);
    screen_width = readUInt32NodeValue(aNode, QStringLiteral("screen_width"), 0);
    screen_height = readUInt32NodeValue(aNode, QStringLiteral("screen_height"), 0);
}

// QRect's right() and bottom() are the last pixel inside, not one past it: QRect(10, 20, 100, 50)
// gives left 10, top 20, right 109, bottom 69.
void TVclRect::formQRect(const QRect& aRect)
{
    left = aRect.left();
    top = aRect.top();
    right = aRect.right();
    bottom = aRect.bottom();
}
