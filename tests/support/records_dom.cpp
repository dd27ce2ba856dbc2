// Test helpers that look at record documents through the DOM.
#include "records_dom.h"

namespace qovtest {

RecordDom::RecordDom(const QByteArray& aText)
{
    // Namespace processing is off. fValid records whether the text parsed.
    fValid = fDocument.setContent(aText, false);
}

QStringList RecordDom::fieldNames() const
{
    return childNames(root());
}

QString RecordDom::field(const QString& aName) const
{
    const QDomElement element = root().firstChildElement(aName);
    // A missing child gives a null string, so callers can tell it apart from an element whose text
    // is empty.
    return element.isNull() ? QString() : element.text();
}

QStringList childNames(const QDomElement& aElement)
{
    QStringList names;
    for (QDomElement child = aElement.firstChildElement(); !child.isNull(); child = child.nextSiblingElement())
        names << child.tagName();
    return names;
}

QString xmlText(const QString& aText)
{
    // toHtmlEscaped escapes <, >, & and the double quote, so the text is also safe inside a
    // double-quoted attribute.
    return aText.toHtmlEscaped();
}

} // namespace qovtest
