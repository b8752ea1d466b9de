#include "TdsKerberos.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>

#include <cstring>

namespace tds {

namespace {

std::string StatusText(OM_uint32 status, int type, gss_OID mech)
{
    std::string out;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        if (GSS_ERROR(gss_display_status(&minor, status, type, mech, &context, &text)))
            break;
        if (!out.empty())
            out += "; ";
        out.append(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
    } while (context != 0);
    return out;
}

std::string Failure(const char* call, OM_uint32 major, OM_uint32 minor)
{
    std::string text = std::string(call) + ": " + StatusText(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (minor != 0)
        text += " (" + StatusText(minor, GSS_C_MECH_CODE, const_cast<gss_OID>(gss_mech_krb5)) + ")";
    return text;
}

std::string NameText(gss_name_t name)
{
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (name == GSS_C_NO_NAME || GSS_ERROR(gss_display_name(&minor, name, &text, nullptr)))
        return {};
    std::string out(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
    return out;
}

} // namespace

struct KerberosAcceptor::Gss {
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    std::string credFailure;

    ~Gss()
    {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        if (cred != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&minor, &cred);
    }
};

KerberosAcceptor::KerberosAcceptor(KerberosSettings settings) : settings_(std::move(settings)), gss_(std::make_unique<Gss>())
{
    OM_uint32 minor = 0;
    gss_name_t desired = GSS_C_NO_NAME;
    if (!settings_.servicePrincipal.empty()) {
        gss_buffer_desc text{settings_.servicePrincipal.size(), const_cast<char*>(settings_.servicePrincipal.data())};
        const OM_uint32 major = gss_import_name(&minor, &text, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &desired);
        if (GSS_ERROR(major)) {
            gss_->credFailure = Failure("gss_import_name", major, minor);
            return;
        }
    }
    gss_key_value_element_desc elements[2];
    OM_uint32 count = 0;
    elements[count++] = {"keytab", settings_.keytab.c_str()};
    if (!settings_.replayCache.empty())
        elements[count++] = {"rcache", settings_.replayCache.c_str()};
    gss_key_value_set_desc store{count, elements};
    // Every mechanism there is: Kerberos as FreeTDS sends it, and SPNEGO around it as Windows clients do.
    const OM_uint32 major = gss_acquire_cred_from(&minor, desired, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT, &store,
                                                  &gss_->cred, nullptr, nullptr);
    if (GSS_ERROR(major))
        gss_->credFailure = Failure("gss_acquire_cred_from", major, minor);
    if (desired != GSS_C_NO_NAME)
        gss_release_name(&minor, &desired);
}

KerberosAcceptor::~KerberosAcceptor() = default;

KerberosAcceptor::Step KerberosAcceptor::Accept(const std::vector<uint8_t>& token)
{
    Step step;
    if (!gss_->credFailure.empty()) {
        step.failure = gss_->credFailure;
        return step;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc input{token.size(), const_cast<uint8_t*>(token.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    OM_uint32 flags = 0;
    const OM_uint32 major = gss_accept_sec_context(&minor, &gss_->context, gss_->cred, &input,
                                                   GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr, &output, &flags,
                                                   nullptr, nullptr);
    if (output.length > 0)
        step.output.assign(static_cast<const uint8_t*>(output.value),
                           static_cast<const uint8_t*>(output.value) + output.length);
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &output);
    if (GSS_ERROR(major)) {
        step.failure = Failure("gss_accept_sec_context", major, minor);
        step.output.clear();
        if (source != GSS_C_NO_NAME)
            gss_release_name(&ignored, &source);
        return step;
    }
    if (major & GSS_S_CONTINUE_NEEDED) {
        step.state = State::ContinueNeeded;
        return step;
    }
    step.state = State::Complete;
    mutual_ = (flags & GSS_C_MUTUAL_FLAG) != 0;
    client_ = NameText(source);
    gss_release_name(&ignored, &source);
    gss_name_t target = GSS_C_NO_NAME;
    if (!GSS_ERROR(gss_inquire_context(&ignored, gss_->context, nullptr, &target, nullptr, nullptr, nullptr, nullptr,
                                       nullptr))) {
        service_ = NameText(target);
        gss_release_name(&ignored, &target);
    }
    return step;
}

bool IsNtlmToken(const std::vector<uint8_t>& token)
{
    static const uint8_t signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    return token.size() >= sizeof signature && std::memcmp(token.data(), signature, sizeof signature) == 0;
}

} // namespace tds
