// The operating-system record "my_os_info".
#include "my_os_info.h"

TMyOSInfo::TMyOSInfo()
{
    fXmlRootName = QStringLiteral("my_os_info");
}

void TMyOSInfo::serializeToNode(QDomElement& aNode)
{
    writeInt32NodeValue(aNode, QStringLiteral("client_os"), client_os);
}

void TMyOSInfo::unSerializeFromNode(QDomElement& aNode)
{
    client_os = readInt32NodeValue(aNode, QStringLiteral("client_os"), 0);
}

// Sets client_os to ThisSystemOs (4), this system's code for peers; unSerializeFromNode instead
// loads a peer's code, with 0 as fallback.
void TMyOSInfo::getInfo()
{
    client_os = ThisSystemOs;
}
