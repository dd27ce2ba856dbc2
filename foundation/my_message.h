// The generic message that every link of the system carries; each link gives the codes their meaning.
#pragma once

#include "my_xml_base.h"

class TMyMessage : public TMyXmlBase
{
public:
    TMyMessage();
    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    int code = 0;
    QString string_param;
    QString string_param_2;
    QString string_param_3;
    qint64 int_param = 0;
    int int_32_param = 0;
    QByteArray data;
};
