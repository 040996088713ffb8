// Public calls of the authentication client library.
//
// Order of use: axInitLibrary once, axSetLogging when tracing is wanted,
// axCreateSecContext, public reads at any time, axLogin or axCLPLogin before
// the calls that need a token, axLogout, axFreeSecContext. Every call returns
// an axErrInfo (none on success) and leaves its out-parameters none on
// failure; results belong to the caller. A successful login sets the
// process-wide base path for every context until the next login or logout,
// so calls of different threads must not overlap.
#pragma once

#include "axcontext.h"
#include "axerrinfo.h"
#include "axrequest.h"
#include "axresults.h"

#ifdef __cplusplus
extern "C" {
#endif

// Server certificate formats.
enum { AX_CERT_PEM = 0, AX_CERT_PEMTEXT = 1 };

axErrInfo axGetSupportedVersions(axSecContext ctx, axVersion **versions, axSize *count);
axErrInfo axGetServerCertificate(axSecContext ctx, int format, char *buffer, size_t size);
axErrInfo axGetServerInfoList(axSecContext ctx, axServerInfoList *out);
axErrInfo axGetBannerText(axSecContext ctx, char **banner);
axErrInfo axChangePasswordAs(axSecContext ctx, const char *user, const char *password, axChangeUserPassword change);

axErrInfo axLogin(const char *tenant, const char *domain, const char *user, const char *password, axSecContext ctx);
axErrInfo axCLPLogin(const char *tenant, const char *domain, const char *code, const char *issuer, axSecContext ctx);
axErrInfo axLogout(axSecContext ctx);

axErrInfo axChangePassword(axSecContext ctx, axChangeUserPassword change);
axErrInfo axGetPrincipalDetails(axSecContext ctx, const char *id, axPrincipalDetails *out);
axErrInfo axGetLdapUserDetails(axSecContext ctx, const char *tenant, const char *domain, const char *id,
                               axLdapUserDetails *out);

void axFreeVersion(axVersion version);
void axFreeVersionList(axVersion *versions, axSize count);

#ifdef __cplusplus
}
#endif
