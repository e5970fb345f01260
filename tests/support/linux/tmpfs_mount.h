#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <sys/mount.h>

// A tmpfs of its own mounted over `dir` for the life of this object: a tiny one that fills up, or a
// read-only one (MS_RDONLY). Needs root, as the tests run here; mounted() says whether it worked.
class TmpfsMount {
public:
    TmpfsMount(const QString& dir, unsigned long flags, const char* options) : dir_(QFile::encodeName(dir)) {
        mounted_ = ::mount("tmpfs", dir_.constData(), "tmpfs", flags, options) == 0;
    }
    ~TmpfsMount() {
        if (mounted_)
            ::umount2(dir_.constData(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    QByteArray dir_;
    bool mounted_ = false;
};
