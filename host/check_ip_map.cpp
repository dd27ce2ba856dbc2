// TCheckIpMap: the pairs, and what each source and the whole map hold of the bounds.
#include "check_ip_map.h"

bool TCheckIpMap::set(const QString& aKey, const QString& aValue, const QString& aSource)
{
    if (aKey.size() > MaxTextLength || aValue.size() > MaxTextLength)
        return false;
    const int length = aKey.size() + aValue.size();
    // Copies of the counts, with the replaced pair taken out below, so the bound checks see the
    // map as it would stand after the replace, and a refusal leaves the real counts untouched.
    TUse total = fTotal;
    TUse source = fSources.value(aSource);
    const auto held = fPairs.constFind(aKey);
    if (held != fPairs.constEnd()) {
        // What the replaced pair gives back, to the whole map and to its own source.
        const int heldLength = aKey.size() + held->value.size();
        total.entries -= 1;
        total.length -= heldLength;
        // A pair held for another source frees room only in the whole map; that source gets its
        // share back through account below. Example: a source holding 32 pairs may still replace
        // one of its own keys, since 31 + 1 stays within MaxSourceEntries.
        if (held->source == aSource) {
            source.entries -= 1;
            source.length -= heldLength;
        }
    }
    if (total.entries + 1 > MaxEntries || total.length + length > MaxTotalLength
        || source.entries + 1 > MaxSourceEntries || source.length + length > MaxSourceLength)
        return false;

    if (held != fPairs.constEnd())
        account(held->source, -1, -(aKey.size() + held->value.size()));
    fPairs.insert(aKey, TPair {aValue, aSource});
    account(aSource, 1, length);
    return true;
}

QString TCheckIpMap::value(const QString& aKey, bool* aFound) const
{
    const auto it = fPairs.constFind(aKey);
    if (aFound)
        *aFound = it != fPairs.constEnd();
    return it != fPairs.constEnd() ? it->value : QString();
}

void TCheckIpMap::clear()
{
    fPairs = QHash<QString, TPair>();
    fSources = QHash<QString, TUse>();
    fTotal = TUse();
}

void TCheckIpMap::account(const QString& aSource, int aEntries, int aLength)
{
    fTotal.entries += aEntries;
    fTotal.length += aLength;
    TUse& use = fSources[aSource];
    use.entries += aEntries;
    use.length += aLength;
    // A source counted down to zero pairs is dropped, so fSources holds only sources that still
    // hold pairs.
    if (use.entries == 0)
        fSources.remove(aSource);
}
