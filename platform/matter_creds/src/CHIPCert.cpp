// Matter TLV certificates and their X.509 DER form (Matter Core
// Specification 6.5.x): the DER is rebuilt from the TLV field by field, so
// the issuer's signature over the DER TBS can be checked.

#include "credentials/CHIPCert.h"

#include <crypto/DerWriter.h>
#include <lib/core/TLV.h>
#include <lib/support/CodeUtils.h>

#include <cstring>

namespace chip::Credentials {

namespace {

using Crypto::DerWriter;
using TLV::ContextTag;
using TLV::TLVReader;
using TLV::TLVType;

// The only signature algorithm, public key algorithm and curve identifiers that DecodeChipCert
// accepts; any other value gives CHIP_ERROR_UNSUPPORTED_CERT_FORMAT.
constexpr uint8_t kSigAlgo_ECDSAWithSHA256 = 1;
constexpr uint8_t kPubKeyAlgo_EC = 1;
constexpr uint8_t kCurve_Prime256v1 = 1;

// DER tags.
enum DerTag : uint8_t {
    kDer_Boolean = 0x01,
    kDer_Integer = 0x02,
    kDer_BitString = 0x03,
    kDer_OctetString = 0x04,
    kDer_UTF8String = 0x0C,
    kDer_PrintableString = 0x13,
    kDer_IA5String = 0x16,
    kDer_UTCTime = 0x17,
    kDer_GeneralizedTime = 0x18,
    kDer_Sequence = 0x30,
    kDer_Set = 0x31,
    // Context0 wraps the TBS version, Context3 wraps the extension list, and the implicit [0]
    // carries the authority key identifier's key bytes.
    kDer_Context0 = 0xA0,
    kDer_Context3 = 0xA3,
    kDer_ImplicitContext0 = 0x80,
};

constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr uint8_t kOidPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidEcdsaWithSha256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr uint8_t kOidBasicConstraints[] = {0x55, 0x1D, 0x13};
constexpr uint8_t kOidKeyUsage[] = {0x55, 0x1D, 0x0F};
constexpr uint8_t kOidExtendedKeyUsage[] = {0x55, 0x1D, 0x25};
constexpr uint8_t kOidSubjectKeyId[] = {0x55, 0x1D, 0x0E};
constexpr uint8_t kOidAuthorityKeyId[] = {0x55, 0x1D, 0x23};

// Attribute OIDs by DN tag (1..22); the last byte of each varies.
struct AttrOid {
    // The count of meaningful bytes in `bytes`: 3 for the X.520 entries, 10 for the others. Only
    // the content is stored; WriteDN adds the OBJECT IDENTIFIER tag 0x06 and the length.
    uint8_t length;
    uint8_t bytes[10];
};
constexpr AttrOid X520(uint8_t n) {
    return {3, {0x55, 0x04, n}};
}
constexpr AttrOid Matter(uint8_t n) {
    return {10, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0xA2, 0x7C, 0x01, n}};
}
// Indexed by the DN tag with the printable flag cleared. Entry 0 is an unused placeholder, and the
// order must match the tag numbers exactly.
constexpr AttrOid kAttrOids[] = {
    {},
    X520(3), // common name
    X520(4), // surname
    X520(5), // serial number
    X520(6), // country
    X520(7), // locality
    X520(8), // state or province
    X520(10), // organization
    X520(11), // organizational unit
    X520(12), // title
    X520(41), // name
    X520(42), // given name
    X520(43), // initials
    X520(44), // generation qualifier
    X520(46), // dn qualifier
    X520(65), // pseudonym
    {10, {0x09, 0x92, 0x26, 0x89, 0x93, 0xF2, 0x2C, 0x64, 0x01, 0x19}}, // domain component
    Matter(1), // node id
    Matter(2), // firmware signing id
    Matter(3), // ICAC id
    Matter(4), // RCAC id
    Matter(5), // fabric id
    Matter(6), // CASE authenticated tag
};
// Fails the build if an entry is added or dropped so that the CASE authenticated tag would no
// longer be the last index.
static_assert(sizeof(kAttrOids) / sizeof(kAttrOids[0]) == kDNAttr_MatterCASEAuthTag + 1);

// Matter attributes carry integers rather than strings. The test is on the raw tag, so a Matter
// tag with the printable flag set does not match.
constexpr bool IsMatterAttr(uint8_t tag) {
    return tag >= kDNAttr_MatterNodeId && tag <= kDNAttr_MatterCASEAuthTag;
}

// Reads the next element and requires this exact context tag and type. Reaching the end of the
// container means a required field is missing, and that is reported as an unsupported format
// rather than as CHIP_END_OF_TLV. Because fields are read one after another, they must also appear
// in the fixed order of the calls.
CHIP_ERROR NextContext(TLVReader& r, uint8_t tag, TLVType type) {
    const CHIP_ERROR err = r.Next(type, ContextTag(tag));
    return err == CHIP_END_OF_TLV ? CHIP_ERROR_UNSUPPORTED_CERT_FORMAT : err;
}

template <typename T>
CHIP_ERROR GetUnsigned(TLVReader& r, uint8_t tag, T& value) {
    ReturnErrorOnFailure(NextContext(r, tag, TLV::kTLVType_UnsignedInteger));
    return r.Get(value);
}

CHIP_ERROR GetBytes(TLVReader& r, uint8_t tag, ByteSpan& value) {
    ReturnErrorOnFailure(NextContext(r, tag, TLV::kTLVType_ByteString));
    return r.Get(value);
}

// Fills `dn` from the context-tagged list at `tag`, with one RDN per element in order. These all
// fail: an empty list, more than kMaxChipDNAttributes elements, a non-context tag or an unknown
// attribute. `dn.count` counts only fully accepted entries.
CHIP_ERROR DecodeDN(TLVReader& r, uint8_t tag, ChipDN& dn) {
    ReturnErrorOnFailure(NextContext(r, tag, TLV::kTLVType_List));
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    CHIP_ERROR err;
    while((err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag()) || dn.count == kMaxChipDNAttributes) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        const uint32_t number = TLV::TagNumFromTag(r.GetTag());
        // The printable flag only chooses the DER string type when encoding; the attribute itself
        // is identified by the base number.
        const uint32_t base = number & ~uint32_t{kDNAttr_PrintableFlag};
        ChipRDN& rdn = dn.rdn[dn.count];
        rdn.tag = static_cast<uint8_t>(number);
        // Integer attributes go to `value` and string attributes to `string`. A string attribute
        // must lie between common name and domain component. Domain component may not carry the
        // printable flag, because WriteDN always writes it as IA5String.
        if(IsMatterAttr(static_cast<uint8_t>(number))) {
            if(r.GetType() != TLV::kTLVType_UnsignedInteger) return CHIP_ERROR_WRONG_TLV_TYPE;
            ReturnErrorOnFailure(r.Get(rdn.value));
            // WriteDN writes a CASE authenticated tag as 8 hex digits, so it must fit in 32 bits;
            // other Matter values use all 64 bits.
            if(number == kDNAttr_MatterCASEAuthTag && rdn.value > 0xFFFFFFFFu) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        } else if(base >= kDNAttr_CommonName && base <= kDNAttr_DomainComponent &&
                  !(base == kDNAttr_DomainComponent && number != base)) {
            if(r.GetType() != TLV::kTLVType_UTF8String) return CHIP_ERROR_WRONG_TLV_TYPE;
            ReturnErrorOnFailure(r.Get(rdn.string));
        } else {
            return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        }
        dn.count++;
    }
    if(err != CHIP_END_OF_TLV) return err;
    // An issuer or subject with no attributes is rejected.
    if(dn.count == 0) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    return r.ExitContainer(outer);
}

// Decodes the current element of the extensions list into `cert` and records its tag in
// `extensionOrder`. WriteExtensions replays that order so the rebuilt DER keeps the TLV order the
// issuer signed. These fail: a known extension seen twice, an unknown tag, or more than
// kMaxCertExtensions entries.
CHIP_ERROR DecodeExtension(TLVReader& r, ChipCertificateData& cert) {
    if(!TLV::IsContextTag(r.GetTag())) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    const uint32_t tag = TLV::TagNumFromTag(r.GetTag());
    if(cert.extensionCount == kMaxCertExtensions) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    // Each known extension at most once.
    if(tag != kTag_FutureExtension) {
        for(uint8_t i = 0; i < cert.extensionCount; i++) {
            if(cert.extensionOrder[i] == tag) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        }
    }
    TLVType outer;
    switch(tag) {
    case kTag_BasicConstraints: {
        if(r.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
        ReturnErrorOnFailure(r.EnterContainer(outer));
        // is-CA is required and must come first; path length is the only optional field allowed
        // after it.
        ReturnErrorOnFailure(NextContext(r, kTag_BasicConstraints_IsCA, TLV::kTLVType_Boolean));
        ReturnErrorOnFailure(r.Get(cert.isCA));
        CHIP_ERROR err = r.Next();
        if(err == CHIP_NO_ERROR) {
            if(r.GetTag() != ContextTag(kTag_BasicConstraints_PathLenConstraint)) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
            ReturnErrorOnFailure(r.Get(cert.pathLen));
            cert.hasPathLen = true;
            err = r.Next();
        }
        // A third element is rejected; a read error is passed on as it is.
        if(err != CHIP_END_OF_TLV) return err == CHIP_NO_ERROR ? CHIP_ERROR_UNSUPPORTED_CERT_FORMAT : err;
        ReturnErrorOnFailure(r.ExitContainer(outer));
        cert.hasBasicConstraints = true;
        break;
    }
    case kTag_KeyUsage:
        ReturnErrorOnFailure(r.Get(cert.keyUsage));
        // Zero and bits above bit 8 are rejected. WriteKeyUsage encodes only bits 0 to 8, and an
        // empty bit string would not be valid.
        if(cert.keyUsage == 0 || cert.keyUsage > 0x01FF) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        cert.hasKeyUsage = true;
        break;
    case kTag_ExtendedKeyUsage: {
        if(r.GetType() != TLV::kTLVType_Array) return CHIP_ERROR_WRONG_TLV_TYPE;
        ReturnErrorOnFailure(r.EnterContainer(outer));
        CHIP_ERROR err;
        while((err = r.Next()) == CHIP_NO_ERROR) {
            uint8_t purpose;
            ReturnErrorOnFailure(r.Get(purpose));
            if(purpose < kKeyPurpose_ServerAuth || purpose > kKeyPurpose_OCSPSigning) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
            // `keyPurposes` is a bit set, where purpose number n sets bit n, and it is used to
            // reject repeats. `keyPurposeOrder` keeps the order for re-encoding.
            if(cert.keyPurposes & (1u << purpose)) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
            cert.keyPurposes = static_cast<uint8_t>(cert.keyPurposes | (1u << purpose));
            cert.keyPurposeOrder[cert.keyPurposeCount++] = purpose;
        }
        if(err != CHIP_END_OF_TLV) return err;
        // An empty purpose array is rejected.
        if(cert.keyPurposes == 0) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        ReturnErrorOnFailure(r.ExitContainer(outer));
        cert.hasExtendedKeyUsage = true;
        break;
    }
    case kTag_SubjectKeyIdentifier:
    case kTag_AuthorityKeyIdentifier: {
        ByteSpan& id = tag == kTag_SubjectKeyIdentifier ? cert.subjectKeyId : cert.authorityKeyId;
        ReturnErrorOnFailure(r.Get(id));
        // Both key identifiers must be exactly kKeyIdentifierLength bytes; CheckRole later also
        // treats an empty one as missing.
        if(id.size() != kKeyIdentifierLength) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        break;
    }
    case kTag_FutureExtension:
        // Future extensions are kept as opaque bytes and, unlike the known ones, may repeat.
        // WriteExtensions copies them into the DER unchanged, so they must already be a complete
        // DER extension.
        ReturnErrorOnFailure(r.Get(cert.futureExtensions[cert.futureExtensionCount]));
        if(cert.futureExtensions[cert.futureExtensionCount].empty()) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
        cert.futureExtensionCount++;
        break;
    default:
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    }
    // Recorded only on success and after the duplicate check, so the order list holds exactly the
    // accepted extensions.
    cert.extensionOrder[cert.extensionCount++] = static_cast<uint8_t>(tag);
    return CHIP_NO_ERROR;
}

// Civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int& year, unsigned& month, unsigned& day) {
    // Shifts the epoch to 0000-03-01 so that each year ends with February and its leap day; an era
    // is 400 years of 146097 days. Traced for z = 0: z becomes 719468, era 4, doe 135080, yoe 369,
    // doy 306 and mp 10. That gives day 1, month 1 and year 1969 + 1 = 1970.
    z += 719468;
    // Rounds toward negative infinity for days before the shifted epoch.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0 is March, 10 is January), which is why January and February
    // move to the next calendar year.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (month <= 2 ? 1 : 0));
}

// Added to the whole days of Matter epoch time so that CivilFromDays, which counts from
// 1970-01-01, gives the date; 0 seconds gives 2000-01-01.
constexpr int64_t kDaysFrom1970To2000 = 10957;

// Writes `value` as exactly `width` decimal digits, zero-padded and with higher digits dropped,
// then advances `p`; 7 at width 2 gives "07".
void PutDigits(char*& p, unsigned value, int width) {
    for(int i = width - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    p += width;
}

// UTCTime before 2050, GeneralizedTime from then on; "no expiry" is the
// GeneralizedTime 99991231235959Z.
void WriteTime(DerWriter& w, uint32_t chipEpochSeconds, bool isNotAfter) {
    // Holds at most 14 digits and 'Z'.
    char text[16];
    char* p = text;
    // Only notAfter treats 0 as no expiry; a notBefore of 0 is an ordinary time, 2000-01-01
    // 00:00:00.
    if(isNotAfter && chipEpochSeconds == 0) {
        static constexpr char kNoExpiry[] = "99991231235959Z";
        w.Element(kDer_GeneralizedTime, reinterpret_cast<const uint8_t*>(kNoExpiry), sizeof(kNoExpiry) - 1);
        return;
    }
    int year;
    unsigned month, day;
    // Example: 86400 * 366 + 3661 seconds is day 366 after 2000-01-01, a leap year. That is
    // 2001-01-01 at 01:01:01, written as the UTCTime 010101010101Z.
    CivilFromDays(kDaysFrom1970To2000 + chipEpochSeconds / 86400, year, month, day);
    const unsigned secondOfDay = chipEpochSeconds % 86400;
    // A uint32 count of seconds reaches beyond 2100, so from 2050 on the four-digit
    // GeneralizedTime form is used.
    const bool utc = year < 2050;
    if(utc) {
        PutDigits(p, static_cast<unsigned>(year % 100), 2);
    } else {
        PutDigits(p, static_cast<unsigned>(year), 4);
    }
    PutDigits(p, month, 2);
    PutDigits(p, day, 2);
    PutDigits(p, secondOfDay / 3600, 2);
    PutDigits(p, secondOfDay / 60 % 60, 2);
    PutDigits(p, secondOfDay % 60, 2);
    *p++ = 'Z';
    w.Element(utc ? kDer_UTCTime : kDer_GeneralizedTime, reinterpret_cast<const uint8_t*>(text),
        static_cast<size_t>(p - text));
}

// Encodes the name as a SEQUENCE holding one single-attribute SET per RDN, in the stored order.
// The bytes match what the issuer signed only because that order is the TLV order.
void WriteDN(DerWriter& w, const ChipDN& dn) {
    const size_t name = w.Open(kDer_Sequence);
    for(uint8_t i = 0; i < dn.count; i++) {
        const ChipRDN& rdn = dn.rdn[i];
        // `base` indexes kAttrOids; DecodeDN has already limited tags to entries of the table.
        const uint8_t base = static_cast<uint8_t>(rdn.tag & ~kDNAttr_PrintableFlag);
        const size_t set = w.Open(kDer_Set);
        const size_t atv = w.Open(kDer_Sequence);
        w.Element(0x06, kAttrOids[base].bytes, kAttrOids[base].length);
        if(IsMatterAttr(rdn.tag)) {
            // Upper-case hex: 16 digits, 8 for a CASE authenticated tag.
            static constexpr char kHex[] = "0123456789ABCDEF";
            const int digits = rdn.tag == kDNAttr_MatterCASEAuthTag ? 8 : 16;
            char text[16];
            // Digits run from the most significant nibble; a node id of 0x1B gives
            // 000000000000001B.
            for(int d = 0; d < digits; d++) text[d] = kHex[(rdn.value >> (4 * (digits - 1 - d))) & 0xF];
            w.Element(kDer_UTF8String, reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(digits));
        } else {
            // Domain component is always IA5String. Other strings use PrintableString when the tag
            // carries the printable flag, and UTF8String otherwise.
            const uint8_t type = base == kDNAttr_DomainComponent        ? kDer_IA5String
                                 : (rdn.tag & kDNAttr_PrintableFlag) != 0 ? kDer_PrintableString
                                                                          : kDer_UTF8String;
            w.Element(type, reinterpret_cast<const uint8_t*>(rdn.string.data()), rdn.string.size());
        }
        w.Close(atv);
        w.Close(set);
    }
    w.Close(name);
}

// DER TRUE is 0xFF and FALSE is 0x00.
void WriteBoolean(DerWriter& w, bool value) {
    const uint8_t b = value ? 0xFF : 0x00;
    w.Element(kDer_Boolean, &b, 1);
}

// KeyUsage as a DER BIT STRING: bit 0 (digitalSignature) is the first
// bit; trailing zero bits are dropped.
void WriteKeyUsage(DerWriter& w, uint16_t usage) {
    // Bit i of `usage` becomes bit i of the string, counted from the most significant bit of the
    // first byte. For usage 0x0001 the first byte is 0x80, written as 03 02 07 80; usage 0x0060
    // gives 0x06 with one unused bit.
    uint8_t bits[2] = {};
    for(unsigned i = 0; i < 9; i++) {
        if(usage & (1u << i)) bits[i / 8] = static_cast<uint8_t>(bits[i / 8] | (0x80u >> (i % 8)));
    }
    // A second byte is needed only when bit 8 is set.
    const size_t length = bits[1] != 0 ? 2 : 1;
    const uint8_t last = bits[length - 1];
    // Counts the zero bits at the low end of the last byte. Because usage 0 is rejected when
    // decoding, the last byte always has a set bit, so the count stays below 8.
    uint8_t unused = 0;
    while(unused < 7 && (last & (1u << unused)) == 0) unused++;
    w.Header(kDer_BitString, length + 1);
    w.Byte(unused);
    w.Bytes(bits, length);
}

// Writes the [3] EXPLICIT extensions block in the order kept in `extensionOrder`. With no
// extensions nothing is written, which matches a certificate whose TLV list was empty.
void WriteExtensions(DerWriter& w, const ChipCertificateData& cert) {
    if(cert.extensionCount == 0) return;
    const size_t explicit3 = w.Open(kDer_Context3);
    const size_t list = w.Open(kDer_Sequence);
    // A separate index into futureExtensions, advanced as each future entry comes up in order.
    uint8_t future = 0;
    for(uint8_t i = 0; i < cert.extensionCount; i++) {
        const uint8_t tag = cert.extensionOrder[i];
        if(tag == kTag_FutureExtension) {
            const ByteSpan& raw = cert.futureExtensions[future++];
            w.Bytes(raw.data(), raw.size());
            continue;
        }
        const size_t ext = w.Open(kDer_Sequence);
        switch(tag) {
        case kTag_BasicConstraints: {
            w.Oid(kOidBasicConstraints);
            // Basic constraints, key usage and extended key usage are marked critical; the key
            // identifiers are not.
            WriteBoolean(w, true);
            const size_t octets = w.Open(kDer_OctetString);
            const size_t seq = w.Open(kDer_Sequence);
            // cA FALSE is the DER default and is left out, so a non-CA certificate without a path
            // length gets an empty SEQUENCE.
            if(cert.isCA) WriteBoolean(w, true);
            // The path length is written from a single byte.
            if(cert.hasPathLen) w.UnsignedInteger(&cert.pathLen, 1);
            w.Close(seq);
            w.Close(octets);
            break;
        }
        case kTag_KeyUsage: {
            w.Oid(kOidKeyUsage);
            WriteBoolean(w, true);
            const size_t octets = w.Open(kDer_OctetString);
            WriteKeyUsage(w, cert.keyUsage);
            w.Close(octets);
            break;
        }
        case kTag_ExtendedKeyUsage: {
            w.Oid(kOidExtendedKeyUsage);
            WriteBoolean(w, true);
            const size_t octets = w.Open(kDer_OctetString);
            const size_t seq = w.Open(kDer_Sequence);
            for(uint8_t i = 0; i < cert.keyPurposeCount; i++) {
                const uint8_t purpose = cert.keyPurposeOrder[i];
                // Each purpose number is the last byte of its OID, written in the decoded order.
                const uint8_t oid[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, purpose};
                w.Oid(oid);
            }
            w.Close(seq);
            w.Close(octets);
            break;
        }
        case kTag_SubjectKeyIdentifier: {
            w.Oid(kOidSubjectKeyId);
            const size_t octets = w.Open(kDer_OctetString);
            w.Element(kDer_OctetString, cert.subjectKeyId.data(), cert.subjectKeyId.size());
            w.Close(octets);
            break;
        }
        case kTag_AuthorityKeyIdentifier: {
            w.Oid(kOidAuthorityKeyId);
            const size_t octets = w.Open(kDer_OctetString);
            const size_t seq = w.Open(kDer_Sequence);
            // Writes only keyIdentifier, as implicit [0]; no issuer or serial fields are written.
            w.Element(kDer_ImplicitContext0, cert.authorityKeyId.data(), cert.authorityKeyId.size());
            w.Close(seq);
            w.Close(octets);
            break;
        }
        default:
            break;
        }
        w.Close(ext);
    }
    w.Close(list);
    w.Close(explicit3);
}

// Builds the TBSCertificate: version, serial, signature algorithm, issuer, validity, subject, key
// and extensions. Every byte must equal what the issuer signed, because VerifyCertSignature checks
// the signature over this output.
void WriteTBS(DerWriter& w, const ChipCertificateData& cert) {
    const size_t tbs = w.Open(kDer_Sequence);
    {
        const size_t version = w.Open(kDer_Context0);
        // INTEGER 2 means X.509 version 3.
        const uint8_t v3 = 2;
        w.Element(kDer_Integer, &v3, 1);
        w.Close(version);
    }
    // The serial number's bytes are the INTEGER's content as they are.
    w.Element(kDer_Integer, cert.serialNumber.data(), cert.serialNumber.size());
    {
        const size_t algorithm = w.Open(kDer_Sequence);
        // The signature algorithm, with its parameters left out.
        w.Oid(kOidEcdsaWithSha256);
        w.Close(algorithm);
    }
    WriteDN(w, cert.issuer);
    {
        const size_t validity = w.Open(kDer_Sequence);
        WriteTime(w, cert.notBefore, false);
        WriteTime(w, cert.notAfter, true);
        w.Close(validity);
    }
    WriteDN(w, cert.subject);
    {
        const size_t spki = w.Open(kDer_Sequence);
        const size_t algorithm = w.Open(kDer_Sequence);
        w.Oid(kOidEcPublicKey);
        w.Oid(kOidPrime256v1);
        w.Close(algorithm);
        // A BIT STRING holding the uncompressed point after a leading 0 for no unused bits: 66
        // content bytes for a 65-byte key.
        w.Header(kDer_BitString, cert.publicKey.size() + 1);
        w.Byte(0);
        w.Bytes(cert.publicKey.data(), cert.publicKey.size());
        w.Close(spki);
    }
    WriteExtensions(w, cert);
    w.Close(tbs);
}

} // namespace

// Two names are equal only if they have the same attributes in the same order, comparing tag,
// integer value and string bytes.
bool ChipDN::operator==(const ChipDN& other) const {
    if(count != other.count) return false;
    for(uint8_t i = 0; i < count; i++) {
        const ChipRDN& a = rdn[i];
        const ChipRDN& b = other.rdn[i];
        if(a.tag != b.tag || a.value != b.value || a.string.size() != b.string.size()) return false;
        if(a.string.size() != 0 && memcmp(a.string.data(), b.string.data(), a.string.size()) != 0) return false;
    }
    return true;
}

// Returns the first attribute with this exact tag; `value` is left unchanged when none matches.
bool ChipDN::Find(DNAttrTag tag, uint64_t& value) const {
    for(uint8_t i = 0; i < count; i++) {
        if(rdn[i].tag == tag) {
            value = rdn[i].value;
            return true;
        }
    }
    return false;
}

// Chooses the kind from the Matter id attributes in the name. Repeats of the same kind are
// accepted, and a name with none of them is kCertType_NotSpecified.
CertType ChipDN::Type() const {
    CertType type = kCertType_NotSpecified;
    for(uint8_t i = 0; i < count; i++) {
        CertType found;
        switch(rdn[i].tag) {
        case kDNAttr_MatterRCACId: found = kCertType_Root; break;
        case kDNAttr_MatterICACId: found = kCertType_ICA; break;
        case kDNAttr_MatterNodeId: found = kCertType_Node; break;
        case kDNAttr_MatterFirmwareSigningId: found = kCertType_FirmwareSigning; break;
        default: continue;
        }
        // A name that claims two kinds is no kind.
        if(type != kCertType_NotSpecified && type != found) return kCertType_NotSpecified;
        type = found;
    }
    return type;
}

// Decodes a Matter TLV certificate into `out`, checking each field in the fixed order the calls
// below read them. `out` is reset first, so on failure it may hold a partly filled certificate.
CHIP_ERROR DecodeChipCert(ByteSpan chipCert, ChipCertificateData& out) {
    out = ChipCertificateData{};
    if(chipCert.size() > kMaxCHIPCertLength) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    TLVReader r;
    r.Init(chipCert);
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));

    ReturnErrorOnFailure(GetBytes(r, kTag_SerialNumber, out.serialNumber));
    // The serial number must be 1 to 20 bytes.
    if(out.serialNumber.empty() || out.serialNumber.size() > 20) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    uint8_t algorithm;
    ReturnErrorOnFailure(GetUnsigned(r, kTag_SignatureAlgorithm, algorithm));
    if(algorithm != kSigAlgo_ECDSAWithSHA256) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    ReturnErrorOnFailure(DecodeDN(r, kTag_Issuer, out.issuer));
    ReturnErrorOnFailure(GetUnsigned(r, kTag_NotBefore, out.notBefore));
    ReturnErrorOnFailure(GetUnsigned(r, kTag_NotAfter, out.notAfter));
    ReturnErrorOnFailure(DecodeDN(r, kTag_Subject, out.subject));
    ReturnErrorOnFailure(GetUnsigned(r, kTag_PublicKeyAlgorithm, algorithm));
    if(algorithm != kPubKeyAlgo_EC) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    ReturnErrorOnFailure(GetUnsigned(r, kTag_EllipticCurveIdentifier, algorithm));
    if(algorithm != kCurve_Prime256v1) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    ReturnErrorOnFailure(GetBytes(r, kTag_EllipticCurvePublicKey, out.publicKey));
    // Only an uncompressed P-256 point, with the 0x04 prefix, is accepted.
    if(out.publicKey.size() != Crypto::kP256_PublicKey_Length || out.publicKey[0] != 0x04)
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;

    // The extensions list is required but may be empty.
    ReturnErrorOnFailure(NextContext(r, kTag_Extensions, TLV::kTLVType_List));
    TLVType list;
    ReturnErrorOnFailure(r.EnterContainer(list));
    CHIP_ERROR err;
    while((err = r.Next()) == CHIP_NO_ERROR) ReturnErrorOnFailure(DecodeExtension(r, out));
    if(err != CHIP_END_OF_TLV) return err;
    ReturnErrorOnFailure(r.ExitContainer(list));

    ReturnErrorOnFailure(GetBytes(r, kTag_ECDSASignature, out.signature));
    if(out.signature.size() != Crypto::kP256_ECDSA_Signature_Length_Raw) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    // Nothing may follow the signature inside the structure, and nothing may follow the structure
    // in the buffer.
    if(r.Next() != CHIP_END_OF_TLV) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    ReturnErrorOnFailure(r.ExitContainer(outer));
    if(r.Next() != CHIP_END_OF_TLV) return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    return CHIP_NO_ERROR;
}

// Errors are checked once, through w.Ok(), after all writes. On success `out` shrinks to the DER
// length; on failure its size is left as it was.
CHIP_ERROR EncodeTBSCert(const ChipCertificateData& cert, MutableByteSpan& out) {
    DerWriter w(out.data(), out.size());
    WriteTBS(w, cert);
    if(!w.Ok()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    out.reduce_size(w.Length());
    return CHIP_NO_ERROR;
}

// Decodes the certificate and then writes the full Certificate SEQUENCE: the TBS, then the
// signature written from the raw r||s value with the length of one field element.
CHIP_ERROR ConvertChipCertToX509Cert(ByteSpan chipCert, MutableByteSpan& out) {
    ChipCertificateData cert;
    ReturnErrorOnFailure(DecodeChipCert(chipCert, cert));
    DerWriter w(out.data(), out.size());
    const size_t whole = w.Open(kDer_Sequence);
    WriteTBS(w, cert);
    w.EcdsaWithSha256Signature(cert.signature.data(), Crypto::kP256_FE_Length);
    w.Close(whole);
    if(!w.Ok()) return CHIP_ERROR_BUFFER_TOO_SMALL;
    out.reduce_size(w.Length());
    return CHIP_NO_ERROR;
}

// Rebuilds the TBS DER from the decoded fields and checks the raw signature against it with the
// issuer's 65-byte key. Any verification failure becomes CHIP_ERROR_INVALID_SIGNATURE; encoding
// errors are returned as they are.
CHIP_ERROR VerifyCertSignature(const ChipCertificateData& cert, ByteSpan issuerPublicKey) {
    if(issuerPublicKey.size() != Crypto::kP256_PublicKey_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    // A TBS larger than kMaxDERCertLength fails as CHIP_ERROR_BUFFER_TOO_SMALL.
    uint8_t tbs[kMaxDERCertLength];
    MutableByteSpan span(tbs);
    ReturnErrorOnFailure(EncodeTBSCert(cert, span));
    Crypto::P256PublicKey key;
    memcpy(key.Bytes(), issuerPublicKey.data(), Crypto::kP256_PublicKey_Length);
    Crypto::P256ECDSASignature signature;
    memcpy(signature.Bytes(), cert.signature.data(), Crypto::kP256_ECDSA_Signature_Length_Raw);
    ReturnErrorOnFailure(signature.SetLength(Crypto::kP256_ECDSA_Signature_Length_Raw));
    const CHIP_ERROR err = key.ECDSA_validate_msg_signature(span.data(), span.size(), signature);
    return err == CHIP_NO_ERROR ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_SIGNATURE;
}

namespace {

// Both identifiers must have the standard length, so two empty ones never match.
bool SameKeyId(ByteSpan a, ByteSpan b) {
    return a.size() == kKeyIdentifierLength && b.size() == kKeyIdentifierLength &&
           memcmp(a.data(), b.data(), kKeyIdentifierLength) == 0;
}

// With no time given, the check is skipped. Both ends are inclusive: a notBefore equal to now is
// valid, and so is a notAfter equal to now. A notAfter of 0 never expires.
CHIP_ERROR CheckValidity(const ChipCertificateData& cert, CertCheckTime now) {
    if(!now) return CHIP_NO_ERROR;
    if(cert.notBefore > *now) return CHIP_ERROR_CERT_NOT_VALID_YET;
    return cert.notAfter != 0 && cert.notAfter < *now ? CHIP_ERROR_CERT_EXPIRED : CHIP_NO_ERROR;
}

// What every certificate of a chain must carry for its place in it.
CHIP_ERROR CheckRole(const ChipCertificateData& cert, CertType expected, CertCheckTime now) {
    // The subject's Matter id attributes must name exactly the expected kind.
    if(cert.subject.Type() != expected) return CHIP_ERROR_WRONG_CERT_TYPE;
    // Every certificate in a chain needs basic constraints, key usage and both key identifiers.
    if(!cert.hasBasicConstraints || !cert.hasKeyUsage || cert.subjectKeyId.empty() || cert.authorityKeyId.empty())
        return CHIP_ERROR_UNSUPPORTED_CERT_FORMAT;
    // A node must be an end entity that signs, may not sign certificates, and must allow both
    // server and client authentication. A root or ICA must be a CA allowed to sign certificates.
    if(expected == kCertType_Node) {
        if(cert.isCA || cert.hasPathLen) return CHIP_ERROR_CERT_USAGE_NOT_ALLOWED;
        if((cert.keyUsage & kKeyUsage_DigitalSignature) == 0 || (cert.keyUsage & kKeyUsage_KeyCertSign) != 0)
            return CHIP_ERROR_CERT_USAGE_NOT_ALLOWED;
        constexpr uint8_t kBoth = (1u << kKeyPurpose_ServerAuth) | (1u << kKeyPurpose_ClientAuth);
        if(!cert.hasExtendedKeyUsage || (cert.keyPurposes & kBoth) != kBoth) return CHIP_ERROR_CERT_USAGE_NOT_ALLOWED;
    } else {
        if(!cert.isCA || (cert.keyUsage & kKeyUsage_KeyCertSign) == 0) return CHIP_ERROR_CERT_USAGE_NOT_ALLOWED;
    }
    return CheckValidity(cert, now);
}

// Links a child to its parent by name and key identifier before checking the signature, so a
// mismatch fails as not trusted without any signature work.
CHIP_ERROR CheckIssuedBy(const ChipCertificateData& child, const ChipCertificateData& parent) {
    if(!(child.issuer == parent.subject) || !SameKeyId(child.authorityKeyId, parent.subjectKeyId))
        return CHIP_ERROR_CERT_NOT_TRUSTED;
    return VerifyCertSignature(child, parent.publicKey);
}

// Accepts only a self-issued root whose signature verifies with its own key.
CHIP_ERROR DecodeRCAC(ByteSpan rcac, CertCheckTime now, ChipCertificateData& root) {
    ReturnErrorOnFailure(DecodeChipCert(rcac, root));
    ReturnErrorOnFailure(CheckRole(root, kCertType_Root, now));
    if(!(root.issuer == root.subject) || !SameKeyId(root.authorityKeyId, root.subjectKeyId))
        return CHIP_ERROR_CERT_NOT_TRUSTED;
    return VerifyCertSignature(root, root.publicKey);
}

// A fabric id named by a CA must be the node's.
CHIP_ERROR CheckFabric(const ChipCertificateData& ca, uint64_t fabricId) {
    // A CA without a fabric id passes; only a named id that differs fails.
    uint64_t named;
    return ca.subject.Find(kDNAttr_MatterFabricId, named) && named != fabricId ? CHIP_ERROR_FABRIC_MISMATCH
                                                                              : CHIP_NO_ERROR;
}

} // namespace

CHIP_ERROR ValidateChipRCAC(ByteSpan rcac, CertCheckTime now) {
    ChipCertificateData root;
    return DecodeRCAC(rcac, now, root);
}

// Checks the root first, then the node, then the optional ICA, and only after that the signatures
// from the root down. `out.nodeId` and `out.fabricId` are written as soon as they are read, even
// when a later step fails. The public keys are copied only on success.
CHIP_ERROR ValidateChipCertChain(ByteSpan noc, ByteSpan icac, ByteSpan rcac, CertCheckTime now, ChainInfo& out) {
    ChipCertificateData root;
    ReturnErrorOnFailure(DecodeRCAC(rcac, now, root));
    ChipCertificateData node;
    ReturnErrorOnFailure(DecodeChipCert(noc, node));
    ReturnErrorOnFailure(CheckRole(node, kCertType_Node, now));
    if(!node.subject.Find(kDNAttr_MatterNodeId, out.nodeId) || !node.subject.Find(kDNAttr_MatterFabricId, out.fabricId))
        return CHIP_ERROR_WRONG_CERT_TYPE;
    // The node id must be in the operational range, and the fabric id must be non-zero.
    if(out.nodeId < kMinOperationalNodeId || out.nodeId > kMaxOperationalNodeId) return CHIP_ERROR_WRONG_NODE_ID;
    if(out.fabricId == 0) return CHIP_ERROR_FABRIC_MISMATCH;
    ReturnErrorOnFailure(CheckFabric(root, out.fabricId));

    // An empty ICAC means the root signs the node directly.
    if(icac.empty()) {
        ReturnErrorOnFailure(CheckIssuedBy(node, root));
    } else {
        ChipCertificateData intermediate;
        ReturnErrorOnFailure(DecodeChipCert(icac, intermediate));
        ReturnErrorOnFailure(CheckRole(intermediate, kCertType_ICA, now));
        // A root with a path length of 0 may not have an ICA below it; a root without a path
        // length has no limit.
        if(root.hasPathLen && root.pathLen < 1) return CHIP_ERROR_CERT_USAGE_NOT_ALLOWED;
        ReturnErrorOnFailure(CheckFabric(intermediate, out.fabricId));
        ReturnErrorOnFailure(CheckIssuedBy(intermediate, root));
        ReturnErrorOnFailure(CheckIssuedBy(node, intermediate));
    }
    memcpy(out.rootPublicKey.Bytes(), root.publicKey.data(), Crypto::kP256_PublicKey_Length);
    memcpy(out.nodePublicKey.Bytes(), node.publicKey.data(), Crypto::kP256_PublicKey_Length);
    return CHIP_NO_ERROR;
}

// Derives the 64-bit compressed fabric id with HKDF-SHA256. The input key is the root key without
// its 0x04 prefix (64 bytes), the salt is the fabric id, the info is "CompressedFabric", and 8
// output bytes are taken.
CHIP_ERROR GenerateCompressedFabricId(const Crypto::P256PublicKey& rootPublicKey, uint64_t fabricId, uint64_t& out) {
    static constexpr uint8_t kInfo[] = {'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd', 'F', 'a', 'b', 'r', 'i', 'c'};
    uint8_t salt[8];
    // The salt is the fabric id in big-endian order: 0x0102 gives 00 00 00 00 00 00 01 02.
    for(int i = 0; i < 8; i++) salt[i] = static_cast<uint8_t>(fabricId >> (56 - 8 * i));
    uint8_t derived[8];
    Crypto::HKDF_sha hkdf;
    ReturnErrorOnFailure(hkdf.HKDF_SHA256(rootPublicKey.ConstBytes() + 1, Crypto::kP256_PublicKey_Length - 1, salt, sizeof(salt),
        kInfo, sizeof(kInfo), derived, sizeof(derived)));
    out = 0;
    // The 8 derived bytes are read back in big-endian order.
    for(uint8_t b : derived) out = out << 8 | b;
    return CHIP_NO_ERROR;
}

} // namespace chip::Credentials
