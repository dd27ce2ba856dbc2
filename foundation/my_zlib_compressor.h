// zlib streams (RFC 1950, no size prefix) for frames, command payloads and screen records.
#pragma once

#include <QByteArray>

class TMyZLibCompressor
{
public:
    // The largest inflated size accepted unless the caller names another: the largest legal transport frame.
    static constexpr qint64 DefaultInflateLimit = 104857600;

    // The zlib stream of aInput at aLevel (-1: zlib's default). An empty input gives an empty output and true.
    static bool gzipCompress(QByteArray aInput, QByteArray& aOutput, int aLevel);
    // The inflated bytes of one zlib stream. False, with aOutput empty, for a null, corrupt or truncated stream,
    // one that inflates to nothing, or one that would inflate past aLimit bytes (the stream is never inflated
    // beyond it, so a small bomb cannot exhaust memory).
    static bool gzipDecompress(const QByteArray& aInput, QByteArray& aOutput,
                               qint64 aLimit = DefaultInflateLimit);
};
