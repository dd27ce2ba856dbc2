// The version record "r_version" and the process's own, lazily filled copy.
#include "version.h"

#include "geo_id.h"
#include "global_const.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QSysInfo>

namespace {

// ratio travels divided by this value, so the text must use exactly the same constant on both sides.
constexpr double RatioScale = 3.141592653589793;

// A function-local static, so that whichever static initialiser asks first gets the one record.
TVersion* processRecord()
{
    static TVersion* record = new TVersion();
    return record;
}

} // namespace

// Points at the same record that current() returns, so both ways of reaching the process's copy
// see one object.
TVersion* TVersion::fCurrentVersion = processRecord();

// Creates the OS information part, which serialisation writes under the same parent node as the
// other fields.
TVersion::TVersion()
    : os_info(new TMyOSInfo())
{
    fXmlRootName = QStringLiteral("r_version");
}

TVersion::~TVersion() = default;

// Writes each field as a child of aNode, in the order unSerializeFromNode reads them back, then
// lets os_info add its own nodes beside them.
void TVersion::serializeToNode(QDomElement& aNode)
{
    writeStringNodeValue(aNode, QStringLiteral("product"), product);
    writeInt32NodeValue(aNode, QStringLiteral("version"), version);
    writeStringNodeValue(aNode, QStringLiteral("text_version"), text_version);
    writeInt32NodeValue(aNode, QStringLiteral("beta_version"), beta_version);
    writeInt32NodeValue(aNode, QStringLiteral("protocol_version"), protocol_version);
    writeInt32NodeValue(aNode, QStringLiteral("kind"), kind);
    writeInt32NodeValue(aNode, QStringLiteral("module"), module);
    writeStringNodeValue(aNode, QStringLiteral("id"), id);
    writeStringNodeValue(aNode, QStringLiteral("device_name"), device_name);
    writeInt32NodeValue(aNode, QStringLiteral("country_code"), country_code);
    writeStringNodeValue(aNode, QStringLiteral("user_data"), user_data);
    writeStringNodeValue(aNode, QStringLiteral("system_hash"), system_hash);
    writeBoolNodeValue(aNode, QStringLiteral("is_agent"), is_agent);
    writeBoolNodeValue(aNode, QStringLiteral("is_admin"), is_admin);
    // Only six significant digits travel: ratio / RatioScale is rounded before it is written, so
    // the ratio read back is close to the one sent but not always equal to it.
    writeStringNodeValue(aNode, QStringLiteral("ratio"), QString::number(ratio / RatioScale, 'g', 6));
    writeInt32NodeValue(aNode, QStringLiteral("bph_version"), bph_version ? 1 : 0);
    os_info->serializeToParentNode(aNode);
}

// A missing node leaves its field at the default given here, and the record counts as filled
// afterwards whatever the node held.
void TVersion::unSerializeFromNode(QDomElement& aNode)
{
    product = readStringNodeValue(aNode, QStringLiteral("product"), QString());
    version = readInt32NodeValue(aNode, QStringLiteral("version"), 0);
    text_version = readStringNodeValue(aNode, QStringLiteral("text_version"), QString());
    beta_version = readInt32NodeValue(aNode, QStringLiteral("beta_version"), 0);
    protocol_version = readInt32NodeValue(aNode, QStringLiteral("protocol_version"), 0);
    kind = readInt32NodeValue(aNode, QStringLiteral("kind"), 0);
    module = readInt32NodeValue(aNode, QStringLiteral("module"), 0);
    id = readStringNodeValue(aNode, QStringLiteral("id"), QString());
    device_name = readStringNodeValue(aNode, QStringLiteral("device_name"), QString());
    country_code = readInt32NodeValue(aNode, QStringLiteral("country_code"), 0);
    user_data = readStringNodeValue(aNode, QStringLiteral("user_data"), QString());
    system_hash = readStringNodeValue(aNode, QStringLiteral("system_hash"), QString());
    is_agent = readBoolNodeValue(aNode, QStringLiteral("is_agent"), false);
    is_admin = readBoolNodeValue(aNode, QStringLiteral("is_admin"), false);
    bool ok = false;
    // Text that does not parse as a number, an absent node included, gives a ratio of 0.0.
    const double scaled = readStringNodeValue(aNode, QStringLiteral("ratio"), QString()).trimmed().toDouble(&ok);
    ratio = ok ? scaled * RatioScale : 0.0;
    // Any nonzero integer reads as true, which matches the 1 or 0 that serializeToNode writes.
    bph_version = readInt32NodeValue(aNode, QStringLiteral("bph_version"), 0) != 0;
    os_info->unSerializeFromParentNode(aNode);
    fFilled = true;
}

// The record is filled from the running system only while nothing has filled it yet; once
// setCurrent or a read from a node has filled it, it is returned as it is.
TVersion* TVersion::current()
{
    TVersion* record = processRecord();
    if (!record->fFilled)
        record->setCurrent();
    return record;
}

void TVersion::setCurrent()
{
    // Only the fields below are set; kind, module, id, user_data, is_agent, is_admin, ratio and
    // bph_version keep the values they already hold.
    QMutexLocker lock(fMutex);
    product = GlobalConst::VerAbbr;
    version = BuildNumber;
    text_version = GlobalConst::VersionText;
    beta_version = BetaVersion;
    protocol_version = ProtocolVersion;
    device_name = QSysInfo::machineHostName();
    country_code = TGeoId::countryToGeoId(QLocale().country());
    os_info->getInfo();
    // The hash covers the machine id, the host name and the OS version run together, so a change
    // to any of them gives a different system_hash.
    const QString machine = QString::fromUtf8(QSysInfo::machineUniqueId()) + device_name + QSysInfo::productVersion();
    system_hash = QString::fromLatin1(QCryptographicHash::hash(machine.toUtf8(), QCryptographicHash::Sha256).toHex());
    fFilled = true;
}
