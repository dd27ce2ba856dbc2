// The operating-system part of the version record.
#pragma once

#include "my_xml_base.h"

class TMyOSInfo : public TMyXmlBase
{
public:
    // The code with which this system reports its operating system to peers.
    static constexpr int ThisSystemOs = 4;

    TMyOSInfo();
    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;
    // Fills the record for the running system.
    void getInfo();

    int client_os = 0;
};
