// Stateless helpers shared by every role; random draws come from the process-wide secure generator.
#include "common_utils.h"

#include "global_const.h"

#include <QRandomGenerator>
#include <QTextCodec>
#include <QTextStream>
#include <QtEndian>

namespace {

// A draw in [aLow, aLow + aCount).
quint32 drawFrom(quint32 aLow, quint32 aCount)
{
    // QRandomGenerator::bounded(aCount) draws from [0, aCount), so drawFrom(1000, 8999) gives 1000
    // to 9998.
    return aLow + QRandomGenerator::global()->bounded(aCount);
}

bool isAsciiDigit(QChar aChar)
{
    return aChar >= QLatin1Char('0') && aChar <= QLatin1Char('9');
}

// True when the whole text is ASCII digits, each aStep away from the one before.
bool isDigitRun(const QString& aText, int aStep)
{
    for (int i = 0; i < aText.size(); ++i) {
        if (!isAsciiDigit(aText.at(i)))
            return false;
        // Code units are compared, so with aStep 1 "1234" passes and "1243" fails; an empty text
        // counts as a run.
        if (i > 0 && aText.at(i).unicode() != aText.at(i - 1).unicode() + aStep)
            return false;
    }
    return true;
}

} // namespace

QByteArray TCommonUtils::stringToUtf16ByteArray(const QString& aText)
{
    QByteArray bytes(aText.size() * 2, Qt::Uninitialized);
    for (int i = 0; i < aText.size(); ++i)
        qToLittleEndian<quint16>(aText.at(i).unicode(), bytes.data() + 2 * i);
    return bytes;
}

QString TCommonUtils::utf16ByteArrayToString(const QByteArray& aBytes)
{
    // Integer division drops an odd last byte.
    const int units = aBytes.size() / 2;
    QString text(units, Qt::Uninitialized);
    for (int i = 0; i < units; ++i)
        text[i] = QChar(qFromLittleEndian<quint16>(aBytes.constData() + 2 * i));
    return text;
}

bool TCommonUtils::isByteArrayEqual(const QByteArray& aFirst, const QByteArray& aSecond)
{
    return aFirst == aSecond;
}

int TCommonUtils::intToPixelFormat(int aBitsPerPixel)
{
    switch (aBitsPerPixel) {
    case 1: return 1;
    case 4: return 2;
    case 8: return 3;
    case 16: return 5;
    case 24: return 6;
    // Any other bit count, 32 included, maps to 4.
    default: return 4;
    }
}

QString TCommonUtils::includeTrailingPathDelimiter(const QString& aPath)
{
    // An empty path becomes "/".
    if (aPath.endsWith(QLatin1Char('/')))
        return aPath;
    return aPath + QLatin1Char('/');
}

QString TCommonUtils::generateCheckDigit(const QString& aDigits)
{
    const QString digits = aDigits.trimmed();
    if (digits.isEmpty())
        return QString();
    int sum = 0;
    for (int i = 0; i < digits.size(); ++i) {
        if (!isAsciiDigit(digits.at(i)))
            return QString();
        // Digit i (from 1) is weighted by i: for "123" the sum is 1 + 4 + 9 = 14, 14 % 11 = 3,
        // giving "3". Any non-digit gives an empty result.
        sum += (i + 1) * (digits.at(i).unicode() - '0');
    }
    // A remainder of 10 keeps only its last digit.
    return QString::number(sum % 11 % 10);
}

bool TCommonUtils::isDigitString(const QString& aText)
{
    // QChar::isDigit also accepts non-ASCII decimal digits, and inner or edge spaces fail the
    // loop; the trim only rejects text that is empty or all white space.
    if (aText.trimmed().isEmpty())
        return false;
    for (const QChar c : aText) {
        if (!c.isDigit())
            return false;
    }
    return true;
}

bool TCommonUtils::isPasswordSecure(const QString& aPassword)
{
    if (aPassword.trimmed().isEmpty())
        return false;
    // One repeated character, a single character included, is refused, and so is an ascending or
    // descending ASCII digit run such as "1234" or "9876".
    const QChar first = aPassword.at(0);
    if (aPassword.count(first) == aPassword.size())
        return false;
    if (isDigitRun(aPassword, 1) || isDigitRun(aPassword, -1))
        return false;
    return true;
}

QString TCommonUtils::generateNewPassword(bool aStrong)
{
    // Every caller asks for the short numeric form; no other form is defined, so the flag changes nothing.
    Q_UNUSED(aStrong);
    // bounded(8999) adds 0 to 8998, so the password is always four digits, 1000 to 9998.
    return QString::number(drawFrom(1000, 8999));
}

QString TCommonUtils::normalizeInternetId(const QString& aId)
{
    QString id = aId.trimmed().toUpper();
    // Trimming and upper-casing happen before these separators are removed, so " 123-456 " becomes
    // "123456".
    for (const QChar c : {QChar(' '), QChar('-'), QChar(';'), QChar(':'), QChar('"'), QChar('\'')})
        id.remove(c);
    return id;
}

QString TCommonUtils::generateInternetId(const QString& aSeparator)
{
    QString digits;
    // Three groups of 100 to 999 and one of 10 to 99 give 11 digits, each group followed by the
    // separator, e.g. "123-456-789-12-".
    for (int group = 0; group < 3; ++group)
        digits += QString::number(drawFrom(100, 900)) + aSeparator;
    digits += QString::number(drawFrom(10, 90)) + aSeparator;
    QString plain = digits;
    if (!aSeparator.isEmpty())
        plain.remove(aSeparator);
    // The check digit is computed over the 11 digits alone and closes the 12-digit ID.
    return digits + generateCheckDigit(plain);
}

QString TCommonUtils::decorateInternetId(const QString& aId)
{
    const QString id = normalizeInternetId(aId);
    // Only 9 or 12 digits are regrouped in threes, "123456789012" giving "123-456-789-012";
    // anything else comes back exactly as given.
    if ((id.size() != 9 && id.size() != 12) || !isDigitString(id))
        return aId;
    QStringList groups;
    for (int i = 0; i < id.size(); i += 3)
        groups.append(id.mid(i, 3));
    return groups.join(QLatin1Char('-'));
}

QString TCommonUtils::generateIpcIdWork()
{
    return QString::number(QRandomGenerator::global()->generate64());
}

QString TCommonUtils::ipcEndpointName(const QString& aKey)
{
    return GlobalConst::VerAbbr.toLower() + QStringLiteral("_ipc_") + aKey;
}

QByteArray TCommonUtils::saveTextAsStringListUtf16(const QList<QString>& aItems)
{
    QByteArray bytes;
    // An empty list gives empty bytes with no byte-order mark.
    if (aItems.isEmpty())
        return bytes;
    QTextStream stream(&bytes, QIODevice::WriteOnly);
    stream.setCodec("UTF-16LE");
    stream.setGenerateByteOrderMark(true);
    for (const QString& item : aItems)
        stream << item << "\r\n";
    stream.flush();
    return bytes;
}

QStringList TCommonUtils::parseStringListUtf16(const QByteArray& aText)
{
    QTextStream stream(aText, QIODevice::ReadOnly);
    // A byte-order mark picks the encoding; without one the locale's 8-bit encoding applies.
    stream.setCodec(QTextCodec::codecForLocale());
    stream.setAutoDetectUnicode(true);
    const QString text = stream.readAll();
    QStringList items;
    if (text.isEmpty())
        return items;
    // Both LF and CR LF ends are accepted: "a\r\nb\r\n" and "a\r\nb" both give ["a", "b"].
    items = text.split(QLatin1Char('\n'));
    // The final line end closes the last item; it does not open another one.
    if (text.endsWith(QLatin1Char('\n')))
        items.removeLast();
    for (QString& item : items) {
        if (item.endsWith(QLatin1Char('\r')))
            item.chop(1);
    }
    return items;
}
