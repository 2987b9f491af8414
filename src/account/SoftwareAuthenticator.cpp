/*
 * Creates, looks up and uses ES256 passkeys: OpenSSL makes the keys and signs, libcbor encodes the
 * output, and KeychainStore holds everything that outlives a call. Each credential is a JSON
 * record under its own account name, and an index per relying party lists the ids in creation
 * order. makeCredential writes the record and then the index, findCredential reads the index and
 * then the records, and getAssertion goes straight to the record. All three hold one mutex for
 * their whole run; the helpers take no lock, and since QMutex is not recursive, none of the three
 * may call another.
 */
#include "account/SoftwareAuthenticator.h"

#include "account/KeychainStore.h"
#include "account/Passkey.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

constexpr int kCredentialIdBytes = 32;
constexpr int kCoordinateBytes = 32;
// Bits of the single flags byte in the authenticator data, combined with OR: a verified
// registration carries 0x01 | 0x04 | 0x40 = 0x45, an unverified assertion just 0x01.
constexpr quint8 kFlagUserPresent = 0x01;
constexpr quint8 kFlagUserVerified = 0x04;
constexpr quint8 kFlagAttestedData = 0x40;

const QString kKeyStoreFailed = u"The passkey could not be kept in the keyring"_s;
const QString kKeyMakeFailed = u"Could not create a passkey key"_s;
const QString kUnknownCredential = u"This passkey is not on this computer"_s;
const QString kSignFailed = u"Could not sign with the passkey"_s;
const QString kCorruptCredential = u"The stored passkey is damaged"_s;

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CborFree {
    // cbor_decref takes the address of the pointer and nulls it; here that is the local copy,
    // which is enough because unique_ptr forgets its own.
    void operator()(cbor_item_t* p) const { cbor_decref(&p); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborFree>;

QByteArray sha256(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

QByteArray bigEndian32(quint32 v) {
    QByteArray out(4, '\0');
    // Most significant byte first, whatever the machine's byte order: 258 becomes 00 00 01 02.
    for (int i = 0; i < 4; ++i) out[i] = char((v >> (24 - 8 * i)) & 0xff);
    return out;
}

// Reads one public coordinate as exactly 32 bytes. The call allocates bn, so it is freed here
// before the result is checked.
std::optional<QByteArray> coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return std::nullopt;
    QByteArray out(kCoordinateBytes, '\0');
    // Pads with zeros on the left. A plain conversion would drop leading zero bytes and now and
    // then give a coordinate of 31 bytes, which does not fit the fixed-size field.
    const int ok = BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), kCoordinateBytes);
    BN_free(bn);
    if (ok != kCoordinateBytes) return std::nullopt;
    return out;
}

// cbor_map_add takes its own references, so cbor_move gives up the caller's. The map then owns key
// and value, and freeing the map frees them too.
bool mapAdd(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
    return cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}

QByteArray serialize(cbor_item_t* item) {
    unsigned char* buffer = nullptr;
    size_t capacity = 0;
    const size_t length = cbor_serialize_alloc(item, &buffer, &capacity);
    QByteArray out(reinterpret_cast<const char*>(buffer), qsizetype(length));
    // libcbor allocated the buffer, so it is released with free once QByteArray has made its copy.
    free(buffer);
    return out;
}

// COSE_Key of an EC2 P-256 public key for ES256: {1: 2, 3: -7, -1: 1, -2: x, -3: y}.
std::optional<QByteArray> coseKey(EVP_PKEY* key) {
    const auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
    const auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!x || !y) return std::nullopt;
    Cbor map(cbor_new_definite_map(5));
    // A CBOR negative integer stores n for the value -1 - n: negint8(6) is -7, and negint8(0), (1)
    // and (2) are the keys -1, -2 and -3. The map is definite with room for five pairs, so a
    // further field needs a larger size above.
    const bool ok = mapAdd(map.get(), cbor_build_uint8(1), cbor_build_uint8(2)) &&
                    mapAdd(map.get(), cbor_build_uint8(3), cbor_build_negint8(6)) &&
                    mapAdd(map.get(), cbor_build_negint8(0), cbor_build_uint8(1)) &&
                    mapAdd(map.get(), cbor_build_negint8(1),
                           cbor_build_bytestring(reinterpret_cast<const unsigned char*>(x->data()), size_t(x->size()))) &&
                    mapAdd(map.get(), cbor_build_negint8(2),
                           cbor_build_bytestring(reinterpret_cast<const unsigned char*>(y->data()), size_t(y->size())));
    if (!ok) return std::nullopt;
    return serialize(map.get());
}

QByteArray noneAttestation(const QByteArray& authData) {
    Cbor map(cbor_new_definite_map(3));
    mapAdd(map.get(), cbor_build_string("fmt"), cbor_build_string("none"));
    mapAdd(map.get(), cbor_build_string("attStmt"), cbor_new_definite_map(0));
    mapAdd(map.get(), cbor_build_string("authData"),
           cbor_build_bytestring(reinterpret_cast<const unsigned char*>(authData.data()), size_t(authData.size())));
    return serialize(map.get());
}

// Signs the SHA-256 of message and returns the ECDSA signature in DER form. The message is passed
// unhashed, as EVP_DigestSign does the hashing.
std::optional<QByteArray> signDer(EVP_PKEY* key, const QByteArray& message) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return std::nullopt;
    size_t length = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(message.constData());
    // With a null output buffer this only reports the largest size the signature can have.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data, size_t(message.size())) != 1) return std::nullopt;
    QByteArray signature(qsizetype(length), '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, data,
                       size_t(message.size())) != 1) {
        return std::nullopt;
    }
    // DER drops needless leading bytes from its integers, so the real signature is often shorter
    // than that maximum; the second call has put the true length in length.
    signature.resize(qsizetype(length));
    return signature;
}

// Returns the encoded ids, oldest first. A missing item or text that is not a JSON array gives an
// empty list, and entries that are not strings are skipped.
QStringList readIndex(const QString& rpId) {
    const auto text = KeychainStore::read(SoftwareAuthenticator::indexAccount(rpId));
    QStringList ids;
    if (!text) return ids;
    for (const QJsonValue& v : QJsonDocument::fromJson(text->toUtf8()).array()) {
        if (v.isString()) ids.append(v.toString());
    }
    return ids;
}

void writeIndex(const QString& rpId, const QStringList& ids) {
    KeychainStore::save(SoftwareAuthenticator::indexAccount(rpId),
                        QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(ids)).toJson(QJsonDocument::Compact)));
}

// Absent both when the store has no such item and when its text is not a JSON object, so callers
// cannot tell the two apart.
std::optional<QJsonObject> readCredential(const QString& rpId, const QByteArray& credentialId) {
    const auto text = KeychainStore::read(SoftwareAuthenticator::credentialAccount(rpId, credentialId));
    if (!text) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

void writeCredential(const QString& rpId, const QByteArray& credentialId, const QJsonObject& record) {
    KeychainStore::save(SoftwareAuthenticator::credentialAccount(rpId, credentialId),
                        QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
}

}  // namespace

QString SoftwareAuthenticator::indexAccount(const QString& rpId) { return u"passkey_index:"_s + rpId; }

// Prefix, relying party and encoded id together form the lookup key, so changing any of them makes
// passkeys already stored unreachable.
QString SoftwareAuthenticator::credentialAccount(const QString& rpId, const QByteArray& credentialId) {
    return u"passkey:"_s + rpId + u":"_s + base64UrlEncode(credentialId);
}

// An empty result means that nothing matched; this implementation never returns a Failure. A
// candidate needs both an index entry and a readable record, so an id left in the index without
// its record is passed over.
std::expected<std::optional<Authenticator::Candidate>, Authenticator::Failure> SoftwareAuthenticator::findCredential(
    const QString& rpId, const QList<QByteArray>& allowList) {
    QMutexLocker lock(&mutex_);
    const QStringList held = readIndex(rpId);
    auto candidate = [&](const QByteArray& id) -> std::optional<Candidate> {
        if (!held.contains(base64UrlEncode(id))) return std::nullopt;
        const auto record = readCredential(rpId, id);
        if (!record) return std::nullopt;
        return Candidate{id, record->value(u"user"_s).toString()};
    };
    if (allowList.isEmpty()) {
        // With no allow list the newest credential wins: makeCredential appends to the index, so
        // the walk goes from the back.
        for (auto it = held.crbegin(); it != held.crend(); ++it) {
            const auto id = base64UrlDecode(*it);
            if (!id) continue;
            if (auto found = candidate(*id)) return found;
        }
        return std::nullopt;
    }
    // With an allow list its own order decides, not the age of the credentials.
    for (const QByteArray& id : allowList) {
        if (auto found = candidate(id)) return found;
    }
    return std::nullopt;
}

std::expected<Authenticator::Registration, Authenticator::Failure> SoftwareAuthenticator::makeCredential(
    const QString& rpId, const QByteArray& clientDataHash, const QByteArray& userHandle, const QString& userName,
    bool userVerified) {
    Q_UNUSED(clientDataHash);  // "none" attestation signs nothing
    QMutexLocker lock(&mutex_);
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return std::unexpected(Failure{kKeyMakeFailed});
    const auto cose = coseKey(key.get());
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it has to go back through OpenSSL's
    // own free, which also wipes the key bytes.
    const int derLength = i2d_PrivateKey(key.get(), &der);
    if (!cose || derLength <= 0) return std::unexpected(Failure{kKeyMakeFailed});
    QByteArray privateKey(reinterpret_cast<const char*>(der), derLength);
    OPENSSL_clear_free(der, size_t(derLength));

    QByteArray credentialId(kCredentialIdBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(credentialId.data()), kCredentialIdBytes) != 1) {
        return std::unexpected(Failure{kKeyMakeFailed});
    }

    const QJsonObject record{{u"key"_s, QString::fromLatin1(privateKey.toBase64())},
                             {u"user"_s, userName},
                             {u"userHandle"_s, base64UrlEncode(userHandle)},
                             {u"counter"_s, 0}};
    privateKey.fill('\0');
    // The record goes in before the index, so the index does not come to name a credential whose
    // record was never confirmed. The comparison below fails for a missing item as well as for one
    // that reads back different.
    writeCredential(rpId, credentialId, record);
    // The store reports nothing on a failed save: a credential is made only once it reads back.
    if (readCredential(rpId, credentialId) != record) return std::unexpected(Failure{kKeyStoreFailed});
    QStringList ids = readIndex(rpId);
    ids.append(base64UrlEncode(credentialId));
    writeIndex(rpId, ids);
    // If the id did not reach the index, the record is taken out again; otherwise a private key
    // would stay behind that findCredential can never offer.
    if (!readIndex(rpId).contains(base64UrlEncode(credentialId))) {
        KeychainStore::remove(credentialAccount(rpId, credentialId));
        return std::unexpected(Failure{kKeyStoreFailed});
    }

    // The layout is fixed by position: 32 bytes of hash, 1 of flags, 4 of counter, 16 of AAGUID, 2
    // of id length, 32 of id, then the COSE key from byte 87 on. The zero counter matches the one
    // just stored.
    QByteArray authData = sha256(rpId.toUtf8());
    authData.append(char(kFlagUserPresent | kFlagAttestedData | (userVerified ? kFlagUserVerified : 0)));
    authData.append(bigEndian32(0));
    authData.append(QByteArray(16, '\0'));  // AAGUID: none
    // The id length is a big-endian 16-bit number: 32 is written as 00 20.
    authData.append(char((credentialId.size() >> 8) & 0xff));
    authData.append(char(credentialId.size() & 0xff));
    authData.append(credentialId);
    authData.append(*cose);
    return Registration{credentialId, noneAttestation(authData)};
}

// Works from the record alone and does not consult the index. The key and user handle are decoded
// before the counter moves, so a damaged record is refused without being rewritten.
std::expected<Authenticator::Assertion, Authenticator::Failure> SoftwareAuthenticator::getAssertion(
    const QString& rpId, const QByteArray& credentialId, const QByteArray& clientDataHash, bool userVerified) {
    QMutexLocker lock(&mutex_);
    auto record = readCredential(rpId, credentialId);
    if (!record) return std::unexpected(Failure{kUnknownCredential});
    QByteArray der = QByteArray::fromBase64(record->value(u"key"_s).toString().toLatin1());
    // d2i_AutoPrivateKey advances the pointer it is given, hence the separate p. The decoded bytes
    // are cleared as soon as the key has been parsed from them.
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    Pkey key(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
    der.fill('\0');
    const auto userHandle = base64UrlDecode(record->value(u"userHandle"_s).toString());
    if (!key || !userHandle) return std::unexpected(Failure{kCorruptCredential});

    // The new count is stored and read back before anything is signed, so no signature goes out
    // with a count the store did not keep. The first assertion after registration goes from 0 to
    // 1. If signing then fails, that number is simply skipped.
    const quint32 counter = quint32(record->value(u"counter"_s).toInteger()) + 1;
    (*record)[u"counter"_s] = qint64(counter);
    writeCredential(rpId, credentialId, *record);
    if (readCredential(rpId, credentialId) != record) return std::unexpected(Failure{kKeyStoreFailed});

    QByteArray authData = sha256(rpId.toUtf8());
    authData.append(char(kFlagUserPresent | (userVerified ? kFlagUserVerified : 0)));
    authData.append(bigEndian32(counter));
    // The relying party checks the signature over these same bytes in this order, so the authData
    // returned must be exactly the one signed.
    const auto signature = signDer(key.get(), authData + clientDataHash);
    if (!signature) return std::unexpected(Failure{kSignFailed});
    return Assertion{credentialId, authData, *signature, *userHandle};
}

}  // namespace mr
