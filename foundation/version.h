// The version record with which a running program describes itself to its peer, and the process's own copy.
#pragma once

#include "my_os_info.h"
#include "my_xml_base.h"

#include <atomic>
#include <memory>

class TVersion : public TMyXmlBase
{
public:
    static constexpr int BetaVersion = 17;
    static constexpr int ProtocolVersion = 7;

    TVersion();
    ~TVersion() override;
    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    // The process's own record, filled from the running system on first use. Callers that serialise it lock
    // its mutex around the call.
    static TVersion* current();
    // Fills the record for the running process.
    void setCurrent();
    bool isFilled() const { return fFilled; }

    QString product;
    int version = 0;
    QString text_version;
    int beta_version = 0;
    int protocol_version = 0;
    int kind = 0;
    int module = 0;
    QString id;
    QString device_name;
    int country_code = 0;
    QString user_data;
    QString system_hash;
    bool is_agent = false;
    bool is_admin = false;
    double ratio = 0.0;
    bool bph_version = false;
    const std::unique_ptr<TMyOSInfo> os_info;

    static TVersion* fCurrentVersion;

private:
    std::atomic<bool> fFilled{false};
};
