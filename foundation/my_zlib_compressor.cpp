// zlib streams through zlib's own streaming calls, so inflation can stop at a caller's limit.
#include "my_zlib_compressor.h"

#include <QScopeGuard>

#include <algorithm>
#include <limits>
#include <zlib.h>

namespace {
// Inflated output grows in steps of this size (or the limit, if smaller), never by what the input claims.
constexpr qint64 InflateStep = 256 * 1024;
}

bool TMyZLibCompressor::gzipCompress(QByteArray aInput, QByteArray& aOutput, int aLevel)
{
    aOutput.clear();
    if (aInput.isEmpty())
        return true;

    const uLong bound = compressBound(static_cast<uLong>(aInput.size()));
    if (bound > static_cast<uLong>(std::numeric_limits<int>::max()))
        return false;
    QByteArray out(static_cast<int>(bound), Qt::Uninitialized);
    uLongf outLen = bound;
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &outLen,
                  reinterpret_cast<const Bytef*>(aInput.constData()), static_cast<uLong>(aInput.size()),
                  aLevel) != Z_OK
        || outLen == 0)
        return false;
    out.truncate(static_cast<int>(outLen));
    aOutput = out;
    return true;
}

bool TMyZLibCompressor::gzipDecompress(const QByteArray& aInput, QByteArray& aOutput, qint64 aLimit)
{
    aOutput.clear();
    if (aInput.isEmpty() || aLimit <= 0)
        return false;
    const qint64 limit = std::min<qint64>(aLimit, std::numeric_limits<int>::max() - 1);

    z_stream zs {};
    if (inflateInit(&zs) != Z_OK)
        return false;
    const auto endStream = qScopeGuard([&zs] { inflateEnd(&zs); });

    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(aInput.constData()));
    zs.avail_in = static_cast<uInt>(aInput.size());

    QByteArray out;
    qint64 produced = 0;
    for (;;) {
        if (produced == static_cast<qint64>(out.size())) {
            if (produced >= limit) {
                // Full up to the limit: one more byte from the stream means it is too large.
                char probe = 0;
                zs.next_out = reinterpret_cast<Bytef*>(&probe);
                zs.avail_out = 1;
                const int rc = inflate(&zs, Z_NO_FLUSH);
                if (rc == Z_STREAM_END && zs.avail_out == 1)
                    break;
                return false;
            }
            out.resize(static_cast<int>(std::min(limit, produced + InflateStep)));
        }
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - static_cast<qint64>(zs.avail_out);
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK)
            return false; // corrupt data, or Z_BUF_ERROR: the input ended before the stream did
    }
    if (produced == 0)
        return false;
    out.truncate(static_cast<int>(produced));
    aOutput = out;
    return true;
}
