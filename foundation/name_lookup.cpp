// TNameLookup: a host name's addresses, looked up without holding up whoever gives up on the answer.
#include "name_lookup.h"

#include <QMutex>
#include <QMutexLocker>

#include <netdb.h>
#include <sys/socket.h>

#include <string>
#include <vector>

struct TNameLookup::Request
{
    std::string name;
    addrinfo hints {};
    gaicb block {};

    ~Request()
    {
        if (block.ar_result)
            freeaddrinfo(block.ar_result);
    }
};

namespace {

// Requests given up on while the C library still worked on them; each is freed once it has ended.
class TAbandonedLookups
{
public:
    void add(TNameLookup::Request* aRequest)
    {
        QMutexLocker lock(&fMutex);
        reapLocked();
        fRequests.push_back(aRequest);
    }

    void reap()
    {
        QMutexLocker lock(&fMutex);
        reapLocked();
    }

private:
    void reapLocked()
    {
        for (auto it = fRequests.begin(); it != fRequests.end();) {
            if (gai_error(&(*it)->block) == EAI_INPROGRESS) {
                ++it;
                continue;
            }
            delete *it;
            it = fRequests.erase(it);
        }
    }

    QMutex fMutex;
    // Whatever is still in progress at the process's end is left to the C library.
    std::vector<TNameLookup::Request*> fRequests;
};

TAbandonedLookups& abandonedLookups()
{
    static auto* lookups = new TAbandonedLookups;
    return *lookups;
}

} // namespace

TNameLookup::TNameLookup(const QString& aHost)
    : fRequest(new Request)
{
    abandonedLookups().reap();
    fRequest->name = aHost.toStdString();
    fRequest->hints.ai_family = AF_UNSPEC;
    fRequest->hints.ai_socktype = SOCK_STREAM;
    fRequest->block.ar_name = fRequest->name.c_str();
    fRequest->block.ar_request = &fRequest->hints;
    gaicb* list[] = {&fRequest->block};
    fStarted = !fRequest->name.empty() && getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) == 0;
}

TNameLookup::~TNameLookup()
{
    if (fStarted && gai_error(&fRequest->block) == EAI_INPROGRESS
        && gai_cancel(&fRequest->block) == EAI_NOTCANCELED) {
        abandonedLookups().add(fRequest);
        return;
    }
    delete fRequest;
}

bool TNameLookup::isDone()
{
    return !fStarted || gai_error(&fRequest->block) != EAI_INPROGRESS;
}

QList<QHostAddress> TNameLookup::addresses()
{
    QList<QHostAddress> found;
    if (!fStarted || gai_error(&fRequest->block) != 0)
        return found;
    for (const addrinfo* entry = fRequest->block.ar_result; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
            continue;
        const QHostAddress address(entry->ai_addr);
        if (!address.isNull() && !found.contains(address))
            found.append(address);
    }
    return found;
}
