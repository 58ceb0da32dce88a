// SPDX-License-Identifier: MIT
// zcctl device: the selection each output device plays (devices.h).
#include <iostream>

#include "commands.h"
#include "devices.h"
#include "errors.h"
#include "output.h"
#include "session.h"
#include "zurocontrol.h"

namespace zcctl {

namespace {

// Gives list, set and apply one JSON form of a stored selection, so the field names here are
// output that scripts may read. The description is carried along even when it is empty.
Json JsonChoice(const DeviceChoice& d) {
    return Json{{"name", d.name},      {"description", d.description}, {"class", d.filter_class},
                {"speaker", d.speaker}, {"room", d.room},                {"effect", d.effect}};
}

// Turns a getter that returns a status and writes through a pointer into a plain value. The status
// goes through CheckStatus before the value is handed on; what names the attribute in the message.
int32_t Number(const char* what, int32_t (*get)(int32_t*)) {
    int32_t value = 0;
    CheckStatus(std::string("device set: reading the selection's ") + what, get(&value));
    return value;
}

}  // namespace

int RunDeviceList(const Options& opts) {
    std::vector<std::string> skipped;
    std::vector<DeviceChoice> devices = ListDevices(&skipped);
    // In JSON the skipped entries are part of the one document on standard output. In the text
    // form they go to standard error, so the table can be piped without them. Neither form changes
    // the exit code for them.
    if (opts.json) {
        Json list = Json::array();
        for (const DeviceChoice& d : devices) list.push_back(JsonChoice(d));
        PrintJson(Json{{"devices", list}, {"skipped", skipped}});
        return kExitOk;
    }
    Table table({"DEVICE", "DESCRIPTION", "CLASS", "SPEAKER", "ROOM", "EFFECT"});
    for (const DeviceChoice& d : devices)
        table.Add({Quoted(d.name), d.description, std::to_string(d.filter_class), Quoted(d.speaker),
                   std::to_string(d.room), std::to_string(d.effect)});
    table.Print(std::cout);
    for (const std::string& key : skipped)
        std::cerr << "zcctl: device list: the entry " << Quoted(key) << " is not one zcctl wrote; skipped\n";
    return kExitOk;
}

int RunDeviceSet(const Options& opts) {
    DeviceChoice choice;
    choice.name = opts.device;
    // What is not given is the selection's now: `device set D` remembers
    // what plays for D.
    const bool all_given = opts.device_class && opts.device_speaker && opts.device_room && opts.device_effect;
    // Runs before a library session is opened or anything is stored, so --class 3 ends as a usage
    // error with no effect. Only a class that was given is tested.
    if (opts.device_class && *opts.device_class != ZC_FILTER_CLASS_BUILTIN &&
        *opts.device_class != ZC_FILTER_CLASS_INSTALLED)
        throw Failure("device set: --class must be 1 (built-in) or 2 (installed)", kExitUsage);
    // With all four attributes given there is nothing to read, and the entry is written without
    // opening a library session.
    if (!all_given) {
        LibrarySession library(opts.scan);
        choice.filter_class = Number("class", FilterGetClass);
        char speaker[ZC_SPEAKER_MODEL_SIZE] = {};
        CheckStatus("device set: reading the selection's speaker", FilterGetSpkModel(speaker));
        // Ends the text inside the array whatever the getter wrote, because the assignment to a
        // std::string reads up to the first zero byte.
        speaker[ZC_SPEAKER_MODEL_SIZE - 1] = '\0';
        choice.speaker = speaker;
        choice.room = Number("room", FilterGetRoomID);
        choice.effect = Number("effect", FilterGetEffectID);
        library.Stop();
    }
    // Laid over the values just read, so a given attribute wins over the current selection. With
    // only a room given, class, speaker and effect stay as read.
    if (opts.device_class) choice.filter_class = *opts.device_class;
    if (opts.device_speaker) choice.speaker = *opts.device_speaker;
    if (opts.device_room) choice.room = *opts.device_room;
    if (opts.device_effect) choice.effect = *opts.device_effect;
    // Looked up before StoreDevice, so that setting a selection again without a description keeps
    // the one stored earlier.
    if (std::optional<DeviceChoice> old = FindDevice(choice.name)) choice.description = old->description;
    if (opts.description) choice.description = *opts.description;
    StoreDevice(choice);
    if (opts.json)
        PrintJson(JsonChoice(choice));
    else
        std::cout << "when playing to " << (choice.description.empty() ? Quoted(choice.name) : choice.description)
                  << ": class " << choice.filter_class << ", speaker " << Quoted(choice.speaker) << ", room "
                  << choice.room << ", effect " << choice.effect << "\n";
    return kExitOk;
}

int RunDeviceForget(const Options& opts) {
    // An unknown device is a failure here, whereas device apply treats it as normal and exits with
    // success.
    if (!ForgetDevice(opts.device)) throw Failure("device forget: no entry for " + Quoted(opts.device));
    if (opts.json)
        PrintJson(Json{{"forgot", opts.device}});
    else
        std::cout << "forgot " << Quoted(opts.device) << "\n";
    return kExitOk;
}

// Sets only what differs, so that a device whose entry matches the
// selection changes nothing and the engine crossfades once per attribute
// that does change. The speaker goes before the class, so that a switch
// to an installed filter does not resolve against the old model.
int RunDeviceApply(const Options& opts) {
    // Looked up before the session is opened, so a device with no entry costs no library start and
    // leaves the selection alone.
    std::optional<DeviceChoice> choice = FindDevice(opts.device);
    if (!choice) {
        if (opts.json) PrintJson(Json{{"device", opts.device}, {"known", false}, {"changed", false}});
        else std::cout << "no selection stored for " << Quoted(opts.device) << "; the selection stays\n";
        return kExitOk;
    }
    LibrarySession library(opts.scan);
    char speaker[ZC_SPEAKER_MODEL_SIZE] = {};
    CheckStatus("device apply: reading the selection", FilterGetSpkModel(speaker));
    speaker[ZC_SPEAKER_MODEL_SIZE - 1] = '\0';
    // Starts as unchanged, so that when no attribute differs and apply is never called the exit
    // code is still success.
    int32_t status = StatusSelectionUnchanged;
    bool changed = false;
    // Takes the result of one setter. No matching filter is not a failure at this point: the
    // remaining attributes are still set, and the last result decides the exit code. If the
    // speaker finds no filter but the class set after it does, status ends as StatusOk.
    auto apply = [&](const char* what, int32_t rc) {
        if (rc != StatusOk && rc != StatusSelectionUnchanged && rc != StatusNoMatchingFilter)
            FailStatus(std::string("device apply ") + Quoted(opts.device) + ": setting the " + what, rc);
        changed |= rc == StatusOk;
        status = rc;
    };
    if (choice->speaker != speaker) apply("speaker", FilterSetSpkModel(choice->speaker.c_str()));
    // Each current value is read just before its own comparison, after the earlier setters have
    // run, so an attribute is compared with the state those setters left.
    if (choice->room != Number("room", FilterGetRoomID)) apply("room", FilterSetRoomID(choice->room));
    if (choice->effect != Number("effect", FilterGetEffectID)) apply("effect", FilterSetEffectID(choice->effect));
    if (choice->filter_class != Number("class", FilterGetClass)) apply("class", FilterSetClass(choice->filter_class));
    library.Stop();
    if (opts.json)
        PrintJson(Json{{"device", opts.device}, {"known", true}, {"changed", changed}, {"selection", JsonChoice(*choice)}});
    else
        std::cout << "applied the selection of " << Quoted(opts.device) << (changed ? "" : " (it was already playing)")
                  << "\n";
    return status == StatusNoMatchingFilter ? kExitNoMatch : kExitOk;
}

}  // namespace zcctl
