// TNameLookup: a host name's addresses, looked up without holding up whoever gives up on the answer.
#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

// A name server that does not answer keeps a lookup busy for many seconds, and a lookup cannot be
// interrupted. The lookup therefore runs on the C library's own lookup threads: a connection that is
// stopped meanwhile leaves at once, and a lookup still in progress is left to finish and is freed later.
class TNameLookup
{
public:
    // Starts the lookup of aHost (a name or an address text).
    explicit TNameLookup(const QString& aHost);
    ~TNameLookup();

    TNameLookup(const TNameLookup&) = delete;
    TNameLookup& operator=(const TNameLookup&) = delete;

    // True once the lookup has ended, with addresses or without.
    bool isDone();
    // The addresses found, in the order the resolver gave them; empty while not done or when none.
    QList<QHostAddress> addresses();

    struct Request;

private:
    Request* fRequest = nullptr;
    bool fStarted = false;
};
