/*
 * Hands out the constants of the build configuration, decoding the texts from UTF-8 into a QString
 * on each call and returning the flag as it is, so callers need not include the generated values
 * themselves.
 */
#include "platform/BundleInfo.h"

#include "BundleConfig.h"

namespace mr {

QString BundleInfo::shortVersion() { return QString::fromUtf8(bundle::kShortVersion); }
QString BundleInfo::updatePublicKey() { return QString::fromUtf8(bundle::kUpdatePublicKey); }
bool BundleInfo::automaticChecks() { return bundle::kAutomaticChecks; }
QString BundleInfo::updateFeedUrl() { return QString::fromUtf8(bundle::kUpdateFeedUrl); }
QString BundleInfo::serverBase() { return QString::fromUtf8(bundle::kServerBase); }
QString BundleInfo::webAddress() { return QString::fromUtf8(bundle::kWebAddress); }
QString BundleInfo::relyingParty() { return QString::fromUtf8(bundle::kRelyingParty); }

}  // namespace mr
