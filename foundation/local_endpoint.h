// Where this user's local endpoints live: a folder that no other user can enter, so that no one can take a name first.
#pragma once

#include <QString>

// Every role maps an endpoint name to its path here and nowhere else; they agree because children inherit the
// environment it reads. Nothing is kept between calls: each listen or connect checks the folder again.
class TLocalEndpoint
{
public:
    // The folder for this user's endpoints: the runtime folder (XDG_RUNTIME_DIR) when it is set and exists,
    // otherwise ownFolder(), made 0700 when missing. Either must be a folder, not a link, owned by this user, mode
    // 0700. Empty when it is not: a warning line says which folder and why, once per cause.
    static QString folder();
    // This user's folder in the temporary folder (TMPDIR): "qov-links-" + uid; empty when TMPDIR names no
    // folder that exists and is not an absolute path either.
    static QString ownFolder();
    // The path of endpoint aName: a bare name goes into folder(); an absolute path is taken as it is (as the
    // framework does). Empty when the name has no private place: it is empty, the folder was refused, or it
    // holds a separator without being a path.
    static QString path(const QString& aName);
    // Why aFolder is no private folder of this user ("owned by uid N", "mode 0755", "a link", "not a folder",
    // "cannot be reached: ..."); empty when it is one.
    static QString whyNotPrivate(const QString& aFolder);
};

// Warnings that every try of a link would repeat (a name another user holds, a peer of another user) are
// written once per cause for the whole process: a stranger who keeps a name cannot fill the log.
class TLocalLinkWarnings
{
public:
    // Writes aLine to the warning stream the first time aCause is given; later calls with the same cause write
    // nothing. At most MaxCauses causes are remembered; past them, new causes are not written either.
    static void write(const QString& aCause, const QString& aLine);

    static constexpr int MaxCauses = 4096;
};
