// The desktop program on GTK. quillmar runs under the public identifier,
// quillmar-dev under the development identifier.

#include <string>
#include <vector>

#include "bundle/embedded_bundle.h"
#include "framework/gtk/gtk_engine.h"
#include "main/app_main.h"
#include "main/configuration.h"
#include "platform/installer_type.h"
#include "platform/process.h"

int main(int argc, char** argv) {
    qm::platform::fill_standard_descriptors();
    const std::vector<std::string> args(argv, argv + argc);
    qm::main::StartOptions options;
#ifdef QM_IDENTIFIER_PUBLIC
    options.identifier = qm::main::public_identifier;
#else
    options.identifier = qm::main::dev_identifier;
#endif
    options.bundle_type_known = qm::platform::bundle_type_known();
    options.bundle = &qm::bundle::embedded_bundle();
    return qm::main::app_main(args, options, [] { return qm::framework::gtk::make_engine(); });
}
