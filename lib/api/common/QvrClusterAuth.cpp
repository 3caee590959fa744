// qvr_cluster_auth: the cluster's key pair, its certificate and the folder
// of authorised keys (QvrAdminApi.h).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "QvPaths.h"
#include "QvrAdminApi.h"

namespace {

const char* const kPrivate = "private_key.pem";
const char* const kPublic = "public_key.pem";
const char* const kCertificate = "certificate.pem";
const char* const kAuthorized = "authorized_keys";

// Any error already in *err is deleted first, so the caller must pass either a null *err or one it
// owns from new. A null err just drops the text.
int fail(QvError** err, const std::string& text) {
    if (err) {
        delete *err;
        *err = new QvError(QVR_API_ERROR, (text + "\n").c_str());
    }
    return QVR_API_ERROR;
}

// A new file `path` with `mode`, never through a symbolic link and never
// over an existing file; the stream, or null.
FILE* createNew(const std::string& path, mode_t mode) {
    // O_EXCL makes the open fail when the name exists, even as a dangling link. The mode given
    // here is still cut down by the umask, which is why fchmod sets it again below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, mode) != 0) {
        ::close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "w");
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only on failure
    // must it be closed here.
    if (!f) ::close(fd);
    return f;
}

EVP_PKEY* makeKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)3072); }

// Returns a self-signed certificate for key, or null if a step fails: subject and issuer are the
// same name, and the signature is made with the key that the certificate holds. The caller frees
// it and keeps ownership of key.
X509* makeCertificate(EVP_PKEY* key, const char* name) {
    X509* x = X509_new();
    if (!x) return nullptr;
    BIGNUM* serial = BN_new();
    // The && chain stops at the first step that fails. Version 2 is the encoded value for X.509
    // v3, as the field counts from zero. The end of validity is 10 x 365 days, 315360000 seconds
    // from now, with leap days not counted.
    bool ok = serial && BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
              BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) && X509_set_version(x, 2) &&
              X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(x), 10L * 365 * 24 * 3600) && X509_set_pubkey(x, key);
    BN_free(serial);
    // The name belongs to the certificate and is freed with it, so there is no separate free.
    X509_NAME* subject = ok ? X509_get_subject_name(x) : nullptr;
    ok = ok && subject &&
         X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, (const unsigned char*)"Quovane", -1, -1, 0) &&
         X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, (const unsigned char*)name, -1, -1, 0) &&
         X509_set_issuer_name(x, subject) && X509_sign(x, key, EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        return nullptr;
    }
    return x;
}

}  // namespace

// Checks the request, the user and the directory before anything is generated, then writes the
// three PEM files and makes the folder of authorised keys. A failure during the writing goes to
// the clean-up at the end.
int qvr_cluster_auth(int version, qvr_cluster_auth_param** params, QvError** err) {
    if (version != QVR_API_VERSION) return fail(err, "qvrclusterauth: The client interface version is not supported.");
    if (!params || !params[0] || params[0]->op != QVR_CLUSTER_AUTH_GENKEY)
        return fail(err, "qvrclusterauth: No operation is given.");
    // Both ids must be 0, so a set-uid start by an ordinary user (effective 0, real not 0) is
    // refused too.
    if (::geteuid() != 0 || ::getuid() != 0)
        return fail(err, "qvrclusterauth: Only root may create the cluster's authentication material.");

    const std::string dir = QV_CLUSTER_AUTH_DIR;
    const std::string files[] = {dir + "/" + kPrivate, dir + "/" + kPublic, dir + "/" + kCertificate,
                                 dir + "/" + kAuthorized};
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(err, "qvrclusterauth: The directory " + dir + " cannot be made: " + strerror(errno) + ".");
    struct stat st;
    // EEXIST above may also mean a plain file or a link. lstat does not follow links, so a link to
    // a directory is refused as well.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(err, "qvrclusterauth: " + dir + " is not a directory.");
    // Other hosts may trust what is there: it is never replaced.
    for (const std::string& f : files)
        if (::lstat(f.c_str(), &st) == 0)
            return fail(err, "qvrclusterauth: " + f +
                                 " exists already; the cluster's authentication material is not replaced.");

    // The buffer starts as zeros and its last byte is never offered to gethostname, so a name that
    // is cut short still ends in a null.
    char host[256] = "";
    (void)gethostname(host, sizeof host - 1);
    EVP_PKEY* key = makeKey();
    X509* cert = key ? makeCertificate(key, host[0] ? host : "Quovane") : nullptr;
    bool ok = cert != nullptr;
    int made = 0;
    for (int i = 0; ok && i < 3; ++i) {
        FILE* f = createNew(files[i], i == 0 ? 0600 : 0644);
        if (!f) {
            ok = false;
            break;
        }
        // Counted before the write, so a file that is created but only partly written is also
        // unlinked below.
        ++made;
        int written = i == 0   ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr)
                      : i == 1 ? PEM_write_PUBKEY(f, key)
                               : PEM_write_X509(f, cert);
        ok = written == 1;
        // fflush comes first because fsync only covers what has left the stdio buffer; a full disk
        // may show up only at these calls.
        if (::fflush(f) != 0 || ::fsync(fileno(f)) != 0) ok = false;
        if (::fclose(f) != 0) ok = false;
    }
    if (ok) {
        ok = ::mkdir(files[3].c_str(), 0700) == 0;
        if (ok) ++made;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        // Nothing is left half made.
        int saved = errno;
        if (made == 4) ::rmdir(files[3].c_str());
        for (int i = 0; i < made && i < 3; ++i) ::unlink(files[i].c_str());
        return fail(err, "qvrclusterauth: The cluster's authentication material cannot be made in " + dir + ": " +
                             strerror(saved) + ".");
    }
    if (err) {
        delete *err;
        *err = new QvError(QVR_API_OK,
                           ("qvrclusterauth: The cluster's authentication material is in " + dir + ".\n").c_str());
    }
    return QVR_API_OK;
}

// Returns the error's text as a strdup copy that the caller frees, or null when there is no error.
// QVR_ERROR_FREE deletes the error instead, nulls the caller's pointer and also returns null; the
// two print options show the error and still return the copy.
char* qvr_error(QvError** error, int option) {
    if (!error || !*error) return nullptr;
    if (option == QVR_ERROR_FREE) {
        delete *error;
        *error = nullptr;
        return nullptr;
    }
    if (option == QVR_ERROR_PRINT_STDOUT)
        (*error)->explain(1);
    else if (option == QVR_ERROR_PRINT_STDERR)
        (*error)->explain(D_SEVERE);
    return strdup((*error)->text().c_str());
}
