// The XML record base: how every stored or exchanged record writes its fields to a DOM element and reads them back.
#pragma once

#include "my_base_class.h"

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QString>

class TMyXmlBase : public MyBaseClass
{
public:
    // Build number and protocol mark: the "version" attribute of every record document.
    static constexpr int BuildNumber = 70250;
    // The deepest element nesting a document may have. Records need fewer than ten levels; the DOM parser
    // recurses once per level, so a document some ten thousand levels deep would overflow a thread's stack.
    static constexpr int MaxDocumentDepth = 32;

    TMyXmlBase();
    ~TMyXmlBase() override;
    TMyXmlBase(const TMyXmlBase&) = delete;
    TMyXmlBase& operator=(const TMyXmlBase&) = delete;

    virtual void resetDefault();
    // Copies a record of exactly the same class through its document; any other class leaves this one unchanged.
    virtual void assign(TMyXmlBase& aOther);
    // The record's whole document; false (output untouched) only when the root name is not a valid element name.
    virtual bool serialize(QByteArray& aOutput);
    // Always true: text that does not parse gives every field its default.
    virtual bool unSerialize(const QByteArray& aInput);
    virtual QString serializeToBase64();
    virtual bool unSerializeFromBase64(QString& aText);
    virtual void serializeToNode(QDomElement& aNode) = 0;
    virtual void unSerializeFromNode(QDomElement& aNode) = 0;
    // This record as the child of aParent named by its root name (no version attribute).
    virtual void serializeToParentNode(QDomElement& aParent);
    // Reads the first child of aParent named by the root name; without one the record keeps its values.
    virtual void unSerializeFromParentNode(QDomElement& aParent);

    virtual void writeStringNodeValue(QDomElement& aNode, const QString& aName, const QString& aValue);
    // A missing element gives the default; a present one its text, even when empty.
    virtual QString readStringNodeValue(QDomElement& aNode, const QString& aName, const QString& aDefault);
    virtual void writeBoolNodeValue(QDomElement& aNode, const QString& aName, bool aValue);
    // Exactly "true" or "false"; anything else gives the default.
    virtual bool readBoolNodeValue(QDomElement& aNode, const QString& aName, bool aDefault);
    virtual void writeInt32NodeValue(QDomElement& aNode, const QString& aName, int aValue);
    // Numbers take the default when missing, empty, not a base-10 number or out of the type's range.
    virtual int readInt32NodeValue(QDomElement& aNode, const QString& aName, int aDefault);
    virtual void writeUInt32NodeValue(QDomElement& aNode, const QString& aName, unsigned int aValue);
    virtual unsigned int readUInt32NodeValue(QDomElement& aNode, const QString& aName, unsigned int aDefault);
    virtual void writeInt64NodeValue(QDomElement& aNode, const QString& aName, long long aValue);
    virtual long long readInt64NodeValue(QDomElement& aNode, const QString& aName, long long aDefault);
    virtual void writeDataNodeValue(QDomElement& aNode, const QString& aName, const QByteArray& aValue);
    // Lenient Base64; missing or empty gives empty bytes.
    virtual QByteArray readDataNodeValue(QDomElement& aNode, const QString& aName);

    // The one way XML text becomes a DOM here (no namespace processing): false, with aDocument left empty, for
    // text that is not well-formed or that nests elements deeper than MaxDocumentDepth (entities expanded).
    static bool parseDocument(const QByteArray& aText, QDomDocument& aDocument);

    // The first child of aParent named aName, emptied of its child nodes (attributes stay); created when absent.
    static QDomElement appendUniqueTag(QDomElement& aParent, const QString& aName);

    // Owned list of records: one container element aListName, one child per entry named by the entry's root name.
    template <class T>
    static void writeRecordList(QDomElement& aNode, const QString& aListName, const QList<T*>& aList);
    // Deletes every entry first; then each child of the container that bears T's root name becomes a new entry,
    // in document order. A missing container leaves the list empty.
    template <class T>
    static void readRecordList(QDomElement& aNode, const QString& aListName, QList<T*>& aList);

    // Owners lock it around their own operations; it is recursive so the operations below may lock it again.
    // QMutexLocker accepts it even when null.
    QRecursiveMutex* mutex() const { return fMutex; }
    QString rootName() const { return fXmlRootName; }
    QString encodingName() const { return fEncodingName; }

protected:
    // unSerialize's work: fills every field from aInput; true when the text parsed, false when every field took
    // its default for want of a document.
    bool readDocument(const QByteArray& aInput);

    QString fEncodingName;
    QRecursiveMutex* fMutex;
    QString fXmlRootName;
    bool fCompressed = false;
};

// A record identified by a UUID text, written as the "id" attribute of its element.
class TMyXmlBaseWithId : public TMyXmlBase
{
public:
    TMyXmlBaseWithId();
    void serializeToNode(QDomElement& aNode) override;
    void unSerializeFromNode(QDomElement& aNode) override;

    QString id;
};

template <class T>
void TMyXmlBase::writeRecordList(QDomElement& aNode, const QString& aListName, const QList<T*>& aList)
{
    QDomElement container = appendUniqueTag(aNode, aListName);
    for (T* entry : aList) {
        QDomElement child = container.ownerDocument().createElement(entry->rootName());
        container.appendChild(child);
        QMutexLocker lock(entry->mutex());
        entry->serializeToNode(child);
    }
}

template <class T>
void TMyXmlBase::readRecordList(QDomElement& aNode, const QString& aListName, QList<T*>& aList)
{
    qDeleteAll(aList);
    aList.clear();
    const QDomElement container = aNode.firstChildElement(aListName);
    if (container.isNull())
        return;
    QString entryName;
    for (QDomElement child = container.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        if (entryName.isEmpty())
            entryName = T().rootName();
        if (child.tagName() != entryName)
            continue;
        T* entry = new T();
        aList.append(entry);
        QMutexLocker lock(entry->mutex());
        entry->unSerializeFromNode(child);
    }
}
