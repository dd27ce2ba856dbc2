// Test helpers that look at record documents through the DOM, since attribute order varies between runs.
#pragma once

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>

namespace qovtest {

// A parsed record document; isValid() is false when the text does not parse.
class RecordDom
{
public:
    explicit RecordDom(const QByteArray& aText);
    bool isValid() const { return fValid; }
    QDomElement root() const { return fDocument.documentElement(); }
    // Names of the root's child elements, in document order.
    QStringList fieldNames() const;
    // Text of the root's first child element of that name; a null string when there is none.
    QString field(const QString& aName) const;

private:
    QDomDocument fDocument;
    bool fValid = false;
};

// Names of an element's child elements, in document order.
QStringList childNames(const QDomElement& aElement);

// Escapes text for use inside an element of a hand-written document.
QString xmlText(const QString& aText);

} // namespace qovtest
