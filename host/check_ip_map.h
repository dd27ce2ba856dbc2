// The check-IP map: relay keys and the values that viewers stored for them, bounded in all and per source.
#pragma once

#include <QHash>
#include <QString>

// Peers fill it without logging on, so every bound is checked before a pair goes in: a key and its value are
// short texts, the map holds what the relayed viewers of one clearing period need, and one source network may
// take only a share of it, so that a source that floods the map keeps nobody else's pair out. A pair that does
// not fit is refused; the pairs already held are kept for the work connections that will ask for them. Not
// thread-safe: its owner guards it.
class TCheckIpMap
{
public:
    static constexpr int MaxTextLength = 1024;
    static constexpr int MaxEntries = 1024;
    static constexpr int MaxTotalLength = 256 * 1024; // characters of every key and value together
    // The share of one source network: a thirty-second of the map, by entries and by characters.
    static constexpr int MaxSourceEntries = MaxEntries / 32;
    static constexpr int MaxSourceLength = MaxTotalLength / 32;

    // Stores aValue under aKey for a peer of aSource, replacing the key's earlier value (the pair then counts
    // for aSource); false, with nothing changed, when the pair does not fit.
    bool set(const QString& aKey, const QString& aValue, const QString& aSource);
    // A key's value, or empty when the key is not held (aFound tells).
    QString value(const QString& aKey, bool* aFound = nullptr) const;
    void clear();

    int size() const { return fPairs.size(); }
    bool isEmpty() const { return fPairs.isEmpty(); }
    // Pairs held for aSource.
    int sizeOf(const QString& aSource) const { return fSources.value(aSource).entries; }

private:
    struct TPair
    {
        QString value;
        QString source;
    };
    struct TUse
    {
        int entries = 0;
        int length = 0;
    };

    // Counts aEntries pairs of aLength characters (negative: given back) for aSource and for the whole map; a
    // source that holds nothing any more is forgotten.
    void account(const QString& aSource, int aEntries, int aLength);

    QHash<QString, TPair> fPairs;
    QHash<QString, TUse> fSources;
    TUse fTotal;
};
