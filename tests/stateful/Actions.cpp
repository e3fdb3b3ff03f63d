/*
 * Turns an Action into the text of the brace initializer that builds it, such as "{Kind::Pick, 2,
 * 3}". Only the fields a kind uses are printed. operator<< in the header prints this text when a
 * test sequence is shown.
 */
#include "Actions.h"

namespace krt::stateful {

std::string Describe(const Action& x) {
    // n converts each field to decimal; negative values keep their minus sign.
    const auto n = [](int v) { return std::to_string(v); };
    switch (x.kind) {
    case Kind::Type:
        return "{Kind::Type, " + n(x.a) + ", " + n(x.b) + ", " + n(x.c) + "}";
    case Kind::Leave:
        return "{Kind::Leave}";
    case Kind::Pick:
        return "{Kind::Pick, " + n(x.a) + ", " + n(x.b) + "}";
    case Kind::HostBaud:
        return "{Kind::HostBaud, " + n(x.a) + "}";
    case Kind::Default:
        return "{Kind::Default}";
    case Kind::Read:
        return "{Kind::Read}";
    case Kind::Save:
        return "{Kind::Save}";
    case Kind::Load:
        return "{Kind::Load, " + n(x.a) + "}";
    case Kind::Calibrate:
        return "{Kind::Calibrate}";
    case Kind::Maximum:
        return "{Kind::Maximum, " + n(x.a) + "}";
    case Kind::Minimum:
        return "{Kind::Minimum, " + n(x.a) + "}";
    case Kind::CloseWizard:
        return "{Kind::CloseWizard}";
    case Kind::Serve:
        return "{Kind::Serve, " + n(x.a) + "}";
    case Kind::Split:
        return "{Kind::Split, " + n(x.a) + "}";
    case Kind::Junk:
        return "{Kind::Junk, " + n(x.a) + "}";
    case Kind::Together:
        return "{Kind::Together}";
    case Kind::Drop:
        return "{Kind::Drop}";
    case Kind::ReplyTick:
        return "{Kind::ReplyTick}";
    case Kind::IdentifyTick:
        return "{Kind::IdentifyTick}";
    }
    // Every enumerator returns inside the switch, so this line is reached only for a value outside
    // the enum.
    return "?";
}

} // namespace krt::stateful
