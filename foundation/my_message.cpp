// The generic message record "kvex_message".
#include "my_message.h"

// Only the root name is set here; every field keeps its in-class default (0, empty text, empty
// data) until unSerializeFromNode fills it.
TMyMessage::TMyMessage()
{
    fXmlRootName = QStringLiteral("kvex_message");
}

// Each field goes under its own name, so unSerializeFromNode must read the same names; int_param
// is written as 64 bits and code and int_32_param as 32.
void TMyMessage::serializeToNode(QDomElement& aNode)
{
    writeInt32NodeValue(aNode, QStringLiteral("code"), code);
    writeStringNodeValue(aNode, QStringLiteral("string_param"), string_param);
    writeStringNodeValue(aNode, QStringLiteral("string_param_2"), string_param_2);
    writeStringNodeValue(aNode, QStringLiteral("string_param_3"), string_param_3);
    writeInt64NodeValue(aNode, QStringLiteral("int_param"), int_param);
    writeInt32NodeValue(aNode, QStringLiteral("int_32_param"), int_32_param);
    writeDataNodeValue(aNode, QStringLiteral("data"), data);
}

// Every field is read back by the name serializeToNode gave it, with 0 or empty text as the
// fallback argument.
void TMyMessage::unSerializeFromNode(QDomElement& aNode)
{
    code = readInt32NodeValue(aNode, QStringLiteral("code"), 0);
    string_param = readStringNodeValue(aNode, QStringLiteral("string_param"), QString());
    string_param_2 = readStringNodeValue(aNode, QStringLiteral("string_param_2"), QString());
    string_param_3 = readStringNodeValue(aNode, QStringLiteral("string_param_3"), QString());
    int_param = readInt64NodeValue(aNode, QStringLiteral("int_param"), 0);
    int_32_param = readInt32NodeValue(aNode, QStringLiteral("int_32_param"), 0);
    data = readDataNodeValue(aNode, QStringLiteral("data"));
}
