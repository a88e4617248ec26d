// Sessions and their state machine, events, frame pacing, spaces, views, the
// simulated world and the frame log.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <numbers>

#include "entry.h"
#include "openxr_shared/session_state_names.h"

namespace simxr {

namespace {

using nlohmann::json;

// Wakes a wait blocked for xrBeginFrame whenever what it waits on changes.
std::condition_variable_any& frameSignal() {
    // One signal serves every session and every reason to wake. A waiter therefore can't take a
    // wake-up as its own and has to test its condition again, as the loops in waitForBegin and
    // sleepUntil do. The "any" kind is needed because the waits pass HeldLock rather than a
    // std::unique_lock.
    static std::condition_variable_any signal;
    return signal;
}

// The shared table gives null for a value it does not know. The fallback keeps a null pointer out
// of the JSON string built in writeLogLine.
const char* stateName(XrSessionState s) {
    const char* name = openxr_shared::sessionStateName(s);
    return name != nullptr ? name : "UNKNOWN";
}

json vec(const XrVector3f& v) { return json::array({v.x, v.y, v.z}); }
json quat(const XrQuaternionf& q) { return json::array({q.x, q.y, q.z, q.w}); }
json poseJson(const XrPosef& p) { return json{{"position", vec(p.position)}, {"orientation", quat(p.orientation)}}; }

}  // namespace

// Built afresh at each use: the first xrWaitFrame moves the anchor, so a Timeline kept from before
// it would map times to the wrong frames.
Timeline timelineOf(const Session& session) { return {session.anchor, session.period}; }

int64_t frameAt(const Session& session, XrTime time) { return frameOf(timelineOf(session), time); }

namespace {

bool spaceListed(const Session& session, XrReferenceSpaceType type) {
    const std::vector<XrReferenceSpaceType>& listed = session.instance->scenario.referenceSpaces;
    return std::find(listed.begin(), listed.end(), type) != listed.end();
}

// Reference space origins at a frame, in the stage space as the scenario
// starts it (where every pose of the scenario is given).
XrPosef referenceOrigin(const Scenario& s, XrReferenceSpaceType type, int64_t frame) {
    // The head's start pose serves both the view and the local case; tracker errors and recentring
    // are not in it.
    XrPosef head = headPose(s);
    switch (type) {
        case XR_REFERENCE_SPACE_TYPE_VIEW:
            return head;
        case XR_REFERENCE_SPACE_TYPE_LOCAL: {
            // The head's start position, turned by its heading only.
            XrQuaternionf q = head.orientation;
            // Keeping y and w and scaling them back to unit length leaves the turn about the
            // vertical axis. With y 0.3 and w 0.4, n is 0.5 and the heading is y 0.6, w 0.8. When
            // both are near zero the heading is undefined, and the identity avoids a division by
            // zero.
            float n = std::sqrt(q.y * q.y + q.w * q.w);
            XrQuaternionf yaw = n > 1e-6f ? XrQuaternionf{0, q.y / n, 0, q.w / n} : XrQuaternionf{0, 0, 0, 1};
            // The recentring goes on the right of the product, so its offset is read along the
            // local space's own turned axes and not along the stage's.
            return multiply({yaw, head.position}, recentring(s, type, frame));
        }
        default:
            return recentring(s, XR_REFERENCE_SPACE_TYPE_STAGE, frame);
    }
}

// The runtime's present, which its predictor measures from: the clock in
// real-time pacing, and in fast pacing (whose display times are virtual) the
// start of the newest waited frame's display period.
XrTime presentTime(const Session& session) {
    if (session.instance->scenario.realtime) return monotonicNow();
    // frameCounter is the number of the next frame, so the newest waited one is a frame behind it.
    // With frameCounter 5 that is frame 4, shown at anchor plus 5 periods, and its period starts
    // at anchor plus 4.
    return session.anchor + (session.frameCounter - 1) * session.period;
}

// A device through the runtime's predictor: the modelled answer for the time
// it answers a locate of `asked` with, without the position beyond its
// history.
DeviceAnswer predicted(const Session& session, int device, XrTime asked, XrTime& answered) {
    const Scenario& s = session.instance->scenario;
    const XrTime present = presentTime(session);
    const XrTime lag = s.predictionLagNs;
    // A future time is answered one lag early. A past time is answered exactly once it is at least
    // a lag old, and otherwise with the newest thing known, present minus lag. With present 100 ms
    // and lag 20 ms, asking for 130 answers 110, asking for 90 answers 80, and asking for 50
    // answers 50.
    answered = std::min(asked, std::max(asked - lag, present - lag));
    DeviceAnswer a = deviceAt(s, device, timelineOf(session), answered);
    // The limit is tested on the time asked, not the time answered, and a time exactly at the
    // limit still has its position. The orientation bits are left alone, so an old query gives an
    // orientation without a position.
    if (s.historyNs >= 0 && asked < present - s.historyNs) {
        a.flags &= ~(XR_SPACE_LOCATION_POSITION_VALID_BIT | XR_SPACE_LOCATION_POSITION_TRACKED_BIT);
    }
    return a;
}

// Where a space is in the stage at a time, how it moves (m/s and rad/s in
// the stage), and the time its answer is for; flags 0 when it cannot be
// located.
struct SpaceInStage {
    XrSpaceLocationFlags flags = 0;
    XrPosef pose{{0, 0, 0, 1}, {0, 0, 0}};
    XrVector3f linear{0, 0, 0}, angular{0, 0, 0};
    XrTime answered = 0;
    // Stays -1 for reference spaces. It is set even when the hand is inactive and flags are 0, so
    // that xrLocateSpace can still report a failed locate for the right hand.
    int hand = -1;  // the hand an action space follows
};

// A device's answer as a space: its pose garbled where not valid, and the
// pose and motion of the space's own offset from it.
SpaceInStage deviceSpace(const DeviceAnswer& a, XrSpaceLocationFlags flags, const Space& space, int64_t frame) {
    SpaceInStage r;
    r.flags = flags;
    // Garbling comes before the offset is applied. Done afterwards, or left out, an application
    // could read the true pose through an answer whose flags call it unknown.
    const XrPosef device = garbled(a.pose, flags, frame);
    r.pose = multiply(device, space.pose);
    r.angular = a.angularVelocity;
    // A point away from the device's centre also moves when the device turns, by the cross product
    // of the turn rate and the offset in stage axes. At 2 rad/s about y, with an offset of 0.1 m
    // along x and no rotation, this adds 0.2 m/s along negative z.
    r.linear = plus(a.linearVelocity, cross(a.angularVelocity, rotate(device.orientation, space.pose.position)));
    return r;
}

SpaceInStage spaceInStage(Session& session, const Space& space, XrTime time) {
    const Scenario& s = session.instance->scenario;
    const Timeline tl = timelineOf(session);
    SpaceInStage r;
    r.answered = time;
    // Local and stage spaces follow no device. They skip the predictor, have full flags at any
    // time, report zero velocity, and are answered for exactly the time asked.
    if (!space.isAction && space.referenceType != XR_REFERENCE_SPACE_TYPE_VIEW) {
        r.flags = locationFlags(Tracking::Full);
        // A recentre takes effect by the time asked: the space moves, the
        // tracker's answers do not.
        r.pose = multiply(referenceOrigin(s, space.referenceType, frameOf(tl, time)), space.pose);
        return r;
    }
    XrTime answered = time;
    if (!space.isAction) {
        // The head: what its tracking says is known of it, the rest garbage.
        const DeviceAnswer head = predicted(session, kHeadDevice, time, answered);
        XrSpaceLocationFlags f = head.flags;
        // These scenario switches clear the tracked bits alone. The valid bits stay, so
        // deviceSpace, called after this, does not garble the pose on their account.
        if (!s.orientationTracking) f &= ~XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT;
        if (!s.positionTracking) f &= ~XR_SPACE_LOCATION_POSITION_TRACKED_BIT;
        r = deviceSpace(head, f, space, frameOf(tl, answered));
        // deviceSpace returns a new value whose answered field is 0, so the time has to be filled
        // in after the assignment. The action branch below does the same for answered and hand.
        r.answered = answered;
        return r;
    }
    bool active = false;
    const int hand = actionSpaceHand(session, space, active);
    // Without a hand, or with a hand that is not active, the flags stay 0 and the pose stays the
    // identity. The time asked stands as the time answered, because the predictor was not
    // consulted.
    if (hand < 0 || !active) {
        r.hand = hand;
        return r;
    }
    const DeviceAnswer grip = predicted(session, hand, time, answered);
    // Nothing at all known is an identity, as before any garbling.
    r = grip.flags != 0 ? deviceSpace(grip, grip.flags, space, frameOf(tl, answered)) : SpaceInStage{};
    r.answered = answered;
    r.hand = hand;
    return r;
}

void fireScenarioEvents(Session& session, int64_t upTo);

// The runtime's own descent to STOPPING, through every state between.
void driveToStopping(Session& session, bool exit) {
    // Set before the state is looked at, so the wish to exit survives even where nothing can be
    // queued now. xrEndSession reads it later to follow IDLE with EXITING.
    if (exit) session.exitPending = true;
    // The descent starts from the last state queued, not the last one polled, because the
    // application may still have events waiting. Each case falls into the next: from FOCUSED three
    // events are queued, from SYNCHRONIZED just the last. A session already at STOPPING or beyond
    // reaches the default, so a second call queues nothing twice.
    switch (session.queuedState) {
        case XR_SESSION_STATE_FOCUSED:
            queueStateChange(session, XR_SESSION_STATE_VISIBLE);
            [[fallthrough]];
        case XR_SESSION_STATE_VISIBLE:
            queueStateChange(session, XR_SESSION_STATE_SYNCHRONIZED);
            [[fallthrough]];
        case XR_SESSION_STATE_SYNCHRONIZED:
            queueStateChange(session, XR_SESSION_STATE_STOPPING);
            break;
        // A session begun but not yet waited on is still at READY and has to pass through
        // SYNCHRONIZED to reach STOPPING. One that has not been begun has nothing to stop, so no
        // event is queued.
        case XR_SESSION_STATE_READY:
            if (session.running) {
                queueStateChange(session, XR_SESSION_STATE_SYNCHRONIZED);
                queueStateChange(session, XR_SESSION_STATE_STOPPING);
            }
            break;
        // An idle session is not running, so there is no STOPPING to wait for. An exit goes
        // straight to EXITING, and a plain stop has no effect.
        case XR_SESSION_STATE_IDLE:
            if (exit) queueStateChange(session, XR_SESSION_STATE_EXITING);
            break;
        default:
            break;
    }
}

void applyEvent(Session& session, const ScenarioEvent& e) {
    Instance& instance = *session.instance;
    XrEventDataBuffer buffer{};
    switch (e.kind) {
        case EventKind::ShouldRender:
            // Holds until the next event of this kind. xrWaitFrame combines it with the session's
            // visibility, so a true value cannot make a hidden session render.
            session.shouldRenderOverride = e.flag;
            break;
        case EventKind::State:
            // Loss is final: once it is queued or delivered, later state events of the scenario
            // are dropped, so that no READY or FOCUSED can follow it.
            if (session.lost || session.queuedState == XR_SESSION_STATE_LOSS_PENDING) break;
            // A raw number takes precedence over the name. Zero is the mark for "no number", so a
            // raw 0 is handled by name below.
            if (e.rawState != 0) {
                queueStateEvent(session, static_cast<XrSessionState>(e.rawState));
            } else if (e.path == "stopping") {
                driveToStopping(session, false);
            } else if (e.path == "ready") {
                // Honoured only for a session that has ended and come back to IDLE. In any other
                // state the event is ignored, as READY would make no sense to a running
                // application.
                if (!session.running && session.queuedState == XR_SESSION_STATE_IDLE)
                    queueStateChange(session, XR_SESSION_STATE_READY);
            } else if (e.path == "exiting") {
                driveToStopping(session, true);
            } else if (e.path == "loss_pending") {
                // Accepted from any state. The session's calls begin to fail when xrPollEvent
                // hands this event over, not when it is queued here.
                queueStateChange(session, XR_SESSION_STATE_LOSS_PENDING);
            } else if (e.path == "visible") {
                // Something else of the runtime's (a dashboard) takes the input.
                if (session.queuedState == XR_SESSION_STATE_FOCUSED)
                    queueStateChange(session, XR_SESSION_STATE_VISIBLE);
            } else if (e.path == "focused") {
                if (session.queuedState == XR_SESSION_STATE_VISIBLE)
                    queueStateChange(session, XR_SESSION_STATE_FOCUSED);
            }
            break;
        case EventKind::Notify:
            if (e.path == "events_lost") {
                // Each event structure is laid over the zeroed buffer, so any field not assigned
                // here reaches the application as zero.
                auto* ev = reinterpret_cast<XrEventDataEventsLost*>(&buffer);
                ev->type = XR_TYPE_EVENT_DATA_EVENTS_LOST;
                ev->lostEventCount = 1;
            } else if (e.path == "reference_space_change") {
                auto* ev = reinterpret_cast<XrEventDataReferenceSpaceChangePending*>(&buffer);
                ev->type = XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING;
                ev->session = toHandle<XrSession>(session.handle);
                // The stage when there is one: the space a user's room set-up moves.
                ev->referenceSpaceType = spaceListed(session, XR_REFERENCE_SPACE_TYPE_STAGE)
                                             ? XR_REFERENCE_SPACE_TYPE_STAGE
                                             : XR_REFERENCE_SPACE_TYPE_LOCAL;
                // For an event fired in xrWaitFrame this is the display time of the frame just
                // being waited for, because that is set before events fire. While the session
                // idles it stays the last waited frame's time.
                ev->changeTime = session.currentDisplayTime;
                ev->poseValid = XR_FALSE;
                ev->poseInPreviousSpace = {{0, 0, 0, 1}, {0, 0, 0}};
            } else if (e.path == "interaction_profile_changed") {
                auto* ev = reinterpret_cast<XrEventDataInteractionProfileChanged*>(&buffer);
                ev->type = XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED;
                ev->session = toHandle<XrSession>(session.handle);
            } else {
                // Any name not matched above ends here as the instance's loss. The time given is
                // one second, 1000000000 ns, after the current display time.
                auto* ev = reinterpret_cast<XrEventDataInstanceLossPending*>(&buffer);
                ev->type = XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING;
                ev->lossTime = session.currentDisplayTime + 1000000000;
            }
            queueEvent(instance, buffer);
            break;
        case EventKind::Recentre: {
            // The space moves in the world by its frame (recentring); the
            // event, queued its notice ahead, says when and where to.
            auto* ev = reinterpret_cast<XrEventDataReferenceSpaceChangePending*>(&buffer);
            ev->type = XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING;
            ev->session = toHandle<XrSession>(session.handle);
            ev->referenceSpaceType = e.space;
            // Midway between the display times of the last frame in the old
            // space and the first in the new, as OpenXR advises.
            ev->changeTime = displayTimeOf(session, e.frame) - session.period / 2;
            ev->poseValid = e.poseValid ? XR_TRUE : XR_FALSE;
            // A pose the runtime does not know is undefined: nothing an
            // application may use.
            ev->poseInPreviousSpace = e.poseValid ? recentreOrigin(e) : garbled(recentreOrigin(e), 0, e.frame);
            queueEvent(instance, buffer);
            break;
        }
        default:
            break;  // presses and tracking are states of the world, read by frame
    }
}

// The frame at whose xrWaitFrame an event is queued.
int64_t queuedAt(const ScenarioEvent& e) { return e.kind == EventKind::Recentre ? e.frame - e.noticeFrames : e.frame; }

// Fires the events queued after eventsDone and up to and including upTo, then moves eventsDone on,
// so overlapping calls do not repeat an event. With eventsDone 4 and upTo 7, events of 5, 6 and 7
// fire. A window of several frames fires them in the scenario's list order, whatever their frames.
// A smaller upTo fires nothing and does not move the mark back.
void fireScenarioEvents(Session& session, int64_t upTo) {
    const Scenario& s = session.instance->scenario;
    for (const ScenarioEvent& e : s.events) {
        if (queuedAt(e) > session.eventsDone && queuedAt(e) <= upTo) applyEvent(session, e);
    }
    if (upTo > session.eventsDone) session.eventsDone = upTo;
}

// While a session that has run is idle, the display goes on: frames pass by
// the clock in real-time mode and one per poll in fast mode, so that the
// scenario's later state changes still come.
void advanceIdleFrames(Session& session) {
    // Before the first xrBeginSession no frames pass, so a slow start does not use up the
    // scenario's events. While the session runs, xrWaitFrame counts the frames instead.
    if (!session.everBegun || session.running) return;
    int64_t target = session.frameCounter + 1;
    if (session.instance->scenario.realtime) {
        // With a 10 ms period and 255 ms since the anchor, 25 periods have passed. The counter
        // becomes 25, events up to frame 24 fire, and the next frame waited for is 25, shown at
        // 260 ms.
        int64_t passed = (monotonicNow() - session.anchor) / session.period;
        // The counter can already be ahead of the clock. Taking the larger value keeps frame
        // numbers from going back and being used twice.
        target = std::max(session.frameCounter, passed);
    }
    if (target <= session.frameCounter) return;
    // frameCounter names the next frame, not one that has passed. Its own events wait until it is
    // waited for or passes in its turn, hence one less.
    fireScenarioEvents(session, target - 1);
    session.frameCounter = target;
}

const char* trackingName(Tracking t) {
    for (const TrackingName& n : kTrackingNames) {
        if (n.tracking == t) return n.name;
    }
    return "?";
}

void writeLogLine(Session& session, const FrameRecord& r) {
    // There is no log when the scenario names no log path. flushRecords still calls this and then
    // erases the record, so records do not pile up in an unlogged session.
    if (r.frame < 0 || session.log == nullptr) return;
    const Scenario& s = session.instance->scenario;
    json line;
    line["frame"] = r.frame;
    line["display_time"] = r.displayTime;
    line["should_render"] = r.shouldRender;
    line["session_state"] = stateName(r.state);
    line["begun"] = r.begun;
    line["ended"] = r.ended;
    if (!r.beginResult.empty()) line["begin_result"] = r.beginResult;
    line["wait_blocked_ns"] = r.waitBlockedNs;
    // A negative time stands for a frame without a measured end and is logged as null, so a reader
    // cannot take it for a duration.
    line["app_frame_ns"] = r.appFrameNs >= 0 ? json(r.appFrameNs) : json(nullptr);
    json hands = json::object();
    const char* names[] = {"left", "right"};
    for (int h = 0; h < 2; ++h) {
        const HandReport& hr = r.hands[h];
        json j{{"located", hr.located}};
        // A hand the application did not locate gets the single field "located": false. Leaving
        // the pose out keeps default values from looking like an answer.
        if (hr.located) {
            j["flags"] = hr.flags;
            j["orientation_valid"] = (hr.flags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) != 0;
            j["position_valid"] = (hr.flags & XR_SPACE_LOCATION_POSITION_VALID_BIT) != 0;
            j["orientation_tracked"] = (hr.flags & XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT) != 0;
            j["position_tracked"] = (hr.flags & XR_SPACE_LOCATION_POSITION_TRACKED_BIT) != 0;
            j["position"] = vec(hr.pose.position);
            j["orientation"] = quat(hr.pose.orientation);
        }
        hands[names[h]] = j;
    }
    line["hands"] = hands;
    line["actions"] = r.actionStates;
    std::set<std::string> down;  // sorted, so that lines compare as text
    for (const ScenarioEvent& e : s.events) {
        // Each pressed path is judged by its value at this frame, so one released by then is left
        // out. The set also folds a path with several press events into one entry.
        if (e.kind == EventKind::Press && inputValueAt(s, e.path, r.frame) > 0) down.insert(e.path);
    }
    line["buttons"] = down;
    json tracked = json::object(), positionTracked = json::object(), states = json::object();
    const char* devices[kTrackedDevices] = {"left", "right", "head"};
    for (int d = 0; d < kTrackedDevices; ++d) {
        // Taken from the simulated world at the frame's display time, without the predictor and
        // its lag. The log can so be compared with what the application was told, which is under
        // "hands" and "locates".
        const Tracking t = deviceAt(s, d, timelineOf(session), r.displayTime).tracking;
        // The truth, whatever the flags claim: a frozen pose is not the
        // device's, an inferred or snapped position neither.
        tracked[devices[d]] = t == Tracking::Full || t == Tracking::OrientationOnly || t == Tracking::Inferred ||
                              t == Tracking::SnapToOrigin;
        // Stricter than "tracked" above: a device with just its orientation, an inferred position
        // or a snap to the origin counts as tracked there but not here.
        positionTracked[devices[d]] = t == Tracking::Full;
        states[devices[d]] = trackingName(t);
    }
    line["tracked"] = tracked;
    line["position_tracked"] = positionTracked;
    line["tracking_state"] = states;
    line["locates"] = r.locates;
    line["views"] = r.views;
    line["haptics"] = r.haptics;
    // Layers are filled in by xrEndFrame. For a discarded frame they are still null and are
    // written as an empty array, so the field has one type in every line.
    line["layers"] = r.layers.is_null() ? json::array() : r.layers;
    line["probes"] = r.probes;
    line["captures"] = r.captures;
    // The line goes out in one piece and is flushed at once, so if the application crashes, the
    // frames already written are not left in a buffer.
    std::string text = line.dump() + "\n";
    std::fwrite(text.data(), 1, text.size(), session.log);
    std::fflush(session.log);
}

// Writes the records of closed frames in frame order, up to the first frame
// still open; with `all` (the session ends), every record.
void flushRecords(Session& session, bool all) {
    // Stopping at the first open frame keeps the file in frame order: with frame 4 open and 5
    // closed, nothing is written until 4 closes. Erasing invalidates references to the record, so
    // a caller must not use one after a flush that may include it.
    auto it = session.records.begin();
    while (it != session.records.end() && (all || it->second.closed)) {
        writeLogLine(session, it->second);
        it = session.records.erase(it);
    }
}

// A frame is closed by its end or its discard. Its line waits for the next
// xrWaitFrame, so that what the application says after xrEndFrame (a
// sequential loop's late queries) still counts for it, unless a pipelined
// application has already waited for the next frame.
void closeRecord(Session& session, int64_t frame) {
    auto it = session.records.find(frame);
    if (it == session.records.end()) return;
    it->second.closed = true;
    // A newer record means the next xrWaitFrame has already happened, so there is no later wait to
    // write this line soon. Otherwise the record stays and xrWaitFrame flushes it.
    if (session.records.rbegin()->first > frame) flushRecords(session, false);
}

}  // namespace

// The frame that a call made now belongs to. With frame 5 begun and frame 6 already waited for, it
// is 5, the one being rendered. Between frames it is the last one waited for, whose record stays
// until the next wait.
int64_t activeFrame(const Session& session) {
    if (session.begunFrame >= 0) return session.begunFrame;
    if (session.waitedFrame >= 0) return session.waitedFrame;
    return session.currentFrame;
}

FrameRecord& activeRecord(Session& session) {
    auto it = session.records.find(activeFrame(session));
    if (it != session.records.end()) return it->second;
    // With no record to write to, callers get a blank scratch one, so they need no null check. It
    // is wiped at each such call and is not in session.records, so what is put in it is not
    // logged.
    session.idleRecord = FrameRecord{};
    return session.idleRecord;
}

XrTime displayTimeOf(const Session& session, int64_t frame) {
    // Saturates rather than overflows for frames far beyond any session's.
    if (session.period <= 0 || frame + 1 > (INT64_MAX - session.anchor) / session.period) return INT64_MAX;
    // Frame n is shown at the end of its period: frame 0 at anchor plus one period. Frame -1 gives
    // the anchor itself, which xrWaitFrame uses for the start of frame 0's period.
    return session.anchor + (frame + 1) * session.period;
}

// ---------------------------------------------------------------------------
// Events

XrResult xrPollEvent(Instance* instance, XrEventDataBuffer* buffer) {
    if (!typed(buffer, XR_TYPE_EVENT_DATA_BUFFER)) return XR_ERROR_VALIDATION_FAILURE;
    // Comes before the queue is looked at, so an event that falls due by this advance can be
    // returned by the same call. In fast mode this poll is what makes an idle session's time pass.
    if (Session* s = lookup<Session, Kind::Session>(instance->session)) advanceIdleFrames(*s);
    // A loss is told ahead of the events still queued, all of it in one event. The count is then
    // cleared so that it is not reported again.
    if (instance->lostEvents > 0) {
        std::memset(buffer, 0, sizeof(*buffer));
        auto* ev = reinterpret_cast<XrEventDataEventsLost*>(buffer);
        ev->type = XR_TYPE_EVENT_DATA_EVENTS_LOST;
        ev->lostEventCount = instance->lostEvents;
        instance->lostEvents = 0;
        return XR_SUCCESS;
    }
    if (instance->events.empty()) return XR_EVENT_UNAVAILABLE;
    *buffer = instance->events.front();
    instance->events.pop_front();
    if (buffer->type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
        auto* e = reinterpret_cast<XrEventDataSessionStateChanged*>(buffer);
        // A value outside the enumeration (a scenario's test of the
        // application) leaves the session's own state as it was.
        Session* s = getSession(e->session);
        // deliveredState follows what the application has been handed, while queuedState may be
        // further on. xrBeginSession, xrEndSession and shouldRender go by the delivered one, so an
        // application that does not poll is refused or kept from rendering.
        if (s != nullptr && e->state >= XR_SESSION_STATE_IDLE && e->state <= XR_SESSION_STATE_EXITING) {
            s->deliveredState = e->state;
            // From here on the application knows, and the session's calls fail.
            if (e->state == XR_SESSION_STATE_LOSS_PENDING) {
                s->lost = true;
                // A thread blocked in xrWaitFrame wakes, finds the flag in runningSession and
                // returns XR_ERROR_SESSION_LOST instead of sleeping on.
                frameSignal().notify_all();
            }
        }
    }
    return XR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sessions

void destroySessionObject(Session& session) {
    // The order of this teardown matters. Records are written while the log is open, including
    // frames that were never ended, and swapchain images go before the Vulkan state they were made
    // with.
    flushRecords(session, true);
    reportUnfiredFaults(*session.instance, true);
    for (uint64_t h : session.swapchains) {
        if (Swapchain* sc = lookup<Swapchain, Kind::Swapchain>(h)) destroySwapchainImages(session, *sc);
        removeObject(h);
    }
    for (uint64_t h : session.spaces) removeObject(h);
    destroyVulkan(session);
    if (session.log != nullptr) std::fclose(session.log);
    session.log = nullptr;
    Instance& instance = *session.instance;
    // Events that name a destroyed session would hand the application a dead handle.
    std::deque<XrEventDataBuffer> kept;
    for (const auto& e : instance.events) {
        // Events without a session, such as lost events or an instance loss, leave this null. It
        // does not match the session's handle, so they are kept for the application in their
        // order.
        XrSession named = XR_NULL_HANDLE;
        if (e.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
            named = reinterpret_cast<const XrEventDataSessionStateChanged*>(&e)->session;
        } else if (e.type == XR_TYPE_EVENT_DATA_REFERENCE_SPACE_CHANGE_PENDING) {
            named = reinterpret_cast<const XrEventDataReferenceSpaceChangePending*>(&e)->session;
        } else if (e.type == XR_TYPE_EVENT_DATA_INTERACTION_PROFILE_CHANGED) {
            named = reinterpret_cast<const XrEventDataInteractionProfileChanged*>(&e)->session;
        }
        if (fromHandle(named) != session.handle) kept.push_back(e);
    }
    instance.events = std::move(kept);
    // Action sets outlive the session. Clearing the mark lets them be attached to a later session.
    for (uint64_t setHandle : session.attachedSets) {
        if (ActionSet* set = lookup<ActionSet, Kind::ActionSet>(setHandle)) set->attached = false;
    }
    // Frees the instance's single session slot, which xrCreateSession tests. The instance
    // reference was taken earlier because the session object goes with the next call and must not
    // be used after it.
    instance.session = 0;
    removeObject(session.handle);
    // Threads asleep in xrWaitFrame hold the old handle. Once awake they look it up, find nothing
    // and return XR_ERROR_HANDLE_INVALID without touching the destroyed object.
    frameSignal().notify_all();
}

XrResult xrCreateSession(Instance* instance, const XrSessionCreateInfo* info, XrSession* out) {
    if (!typed(info, XR_TYPE_SESSION_CREATE_INFO) || out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (info->systemId != kSystemId) return XR_ERROR_SYSTEM_INVALID;
    if (!instance->graphicsRequirementsQueried) return XR_ERROR_GRAPHICS_REQUIREMENTS_CALL_MISSING;
    const XrGraphicsBindingVulkanKHR* binding = nullptr;
    // Walks the whole chain and passes over structures it does not know. If several Vulkan
    // bindings are chained, the last one counts.
    for (auto* s = static_cast<const XrBaseInStructure*>(info->next); s != nullptr; s = s->next) {
        if (s->type == XR_TYPE_GRAPHICS_BINDING_VULKAN_KHR)
            binding = reinterpret_cast<const XrGraphicsBindingVulkanKHR*>(s);
    }
    if (binding == nullptr) return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    // An instance has one session at a time; destroying it sets this field back to 0.
    if (instance->session != 0) return XR_ERROR_LIMIT_REACHED;
    if (binding->instance == VK_NULL_HANDLE || binding->physicalDevice == VK_NULL_HANDLE ||
        binding->device == VK_NULL_HANDLE) {
        return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    }
    auto session = std::make_unique<Session>();
    session->instance = instance;
    session->vk.instance = binding->instance;
    session->vk.getInstanceProcAddr = vulkanEntry(*instance, binding->instance);
    session->vk.physicalDevice = binding->physicalDevice;
    session->vk.device = binding->device;
    session->vk.queueFamily = binding->queueFamilyIndex;
    session->vk.queueIndex = binding->queueIndex;
    if (!loadVulkan(*session)) {
        // The unique_ptr frees just the object, so each failure from here on has to release the
        // Vulkan state itself. Here that state may be partly loaded.
        destroyVulkan(*session);
        return XR_ERROR_GRAPHICS_DEVICE_INVALID;
    }
    const Scenario& s = instance->scenario;
    if (!s.logPath.empty()) {
        // Opened for writing from the start, so a second session under the same scenario replaces
        // the first one's log. A failure makes session creation fail instead of running without
        // the log that was asked for.
        session->log = std::fopen(s.logPath.c_str(), "w");
        if (session->log == nullptr) {
            std::fprintf(stderr, "simxr: scenario %s: log: cannot write %s: %s\n", s.file.c_str(), s.logPath.c_str(),
                         std::strerror(errno));
            destroyVulkan(*session);
            return XR_ERROR_RUNTIME_FAILURE;
        }
    }
    // Whole nanoseconds, rounded: 90 Hz gives 11111111 ns. Later display times are multiples of
    // this rounded value, so frames stay evenly spaced.
    session->period = static_cast<int64_t>(std::llround(1e9 / s.refreshHz));
    // A provisional start, so that times can be mapped to frames before the first xrWaitFrame sets
    // the anchor anew.
    session->anchor = monotonicNow();
    // The unique_ptr is moved into the object table on the next line; this pointer is what remains
    // for queuing events.
    Session* raw = session.get();
    uint64_t h = addObject(std::move(session));
    instance->session = h;
    // Both events are queued at once, but xrBeginSession still fails until the application has
    // polled as far as READY.
    queueStateChange(*raw, XR_SESSION_STATE_IDLE);
    queueStateChange(*raw, XR_SESSION_STATE_READY);
    *out = toHandle<XrSession>(h);
    return XR_SUCCESS;
}

XrResult xrDestroySession(Session* session) {
    destroySessionObject(*session);
    return XR_SUCCESS;
}

XrResult xrBeginSession(Session* session, const XrSessionBeginInfo* info) {
    if (!typed(info, XR_TYPE_SESSION_BEGIN_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    if (XrResult r = checkViewConfiguration(info->primaryViewConfigurationType); r != XR_SUCCESS) return r;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (session->running) return XR_ERROR_SESSION_RUNNING;
    if (session->deliveredState != XR_SESSION_STATE_READY) return XR_ERROR_SESSION_NOT_READY;
    session->running = true;
    // Lets frames pass while the session is idle after it has ended. xrEndSession leaves it set.
    session->everBegun = true;
    // Leftover frame numbers would let an xrBeginFrame or xrEndFrame through without its
    // xrWaitFrame. frameCounter is not reset, so a session begun again goes on with new frame
    // numbers and the scenario does not start over.
    session->waitedFrame = session->begunFrame = -1;
    return XR_SUCCESS;
}

XrResult xrEndSession(Session* session) {
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (!session->running) return XR_ERROR_SESSION_NOT_RUNNING;
    if (session->deliveredState != XR_SESSION_STATE_STOPPING) return XR_ERROR_SESSION_NOT_STOPPING;
    // Cleared before the waiters are woken below, as they test it to learn that the session has
    // stopped.
    session->running = false;
    session->waitedFrame = session->begunFrame = -1;
    // Frames waited for or begun but not ended can no longer be closed by a frame call, so they
    // are written out now as they stand.
    flushRecords(*session, true);
    frameSignal().notify_all();
    queueStateChange(*session, XR_SESSION_STATE_IDLE);
    // Without a pending exit the session rests at IDLE, from where a "ready" event of the scenario
    // can start it again.
    if (session->exitPending) queueStateChange(*session, XR_SESSION_STATE_EXITING);
    return XR_SUCCESS;
}

XrResult xrRequestExitSession(Session* session) {
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (!session->running) return XR_ERROR_SESSION_NOT_RUNNING;
    driveToStopping(*session, true);
    return XR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Frames

namespace {

void stopAfterFramesCheck(Session& session, int64_t completed) {
    const Scenario& s = session.instance->scenario;
    // Here `completed` counts frames: with a limit of 3, ending frame 2 passes 3 and stops the
    // session. xrWaitFrame checks as well, which covers frames that were discarded or passed while
    // idle. Zero or a negative limit turns this off, and the flag makes it happen once.
    if (s.stopAfterFrames > 0 && !session.stopAfterDone && completed >= s.stopAfterFrames) {
        session.stopAfterDone = true;
        driveToStopping(session, true);
    }
}

// The runtime's lock as the entry point holds it, for the waits that release
// and retake it.
struct HeldLock {
    // The wait calls unlock before it blocks and lock before it returns, so the caller holds the
    // lock on both sides. Making or destroying a HeldLock locks nothing; it may be used only where
    // the entry point already holds the lock.
    void lock() { runtimeLock().lock(); }
    void unlock() { runtimeLock().unlock(); }
};

// The session again after the lock was released: gone, lost or stopped
// meanwhile is the application's answer.
XrResult runningSession(uint64_t handle, Session*& session) {
    // Looked up by handle because the old pointer may dangle once another thread has had the lock.
    // The caller's pointer is replaced, and is null when the session is gone.
    session = lookup<Session, Kind::Session>(handle);
    if (session == nullptr) return XR_ERROR_HANDLE_INVALID;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (!session->running) return XR_ERROR_SESSION_NOT_RUNNING;
    return XR_SUCCESS;
}

// A second xrWaitFrame blocks until the frame of the first has been begun,
// as a pipelined application (waits on one thread, begins and ends on
// another) relies on.
XrResult waitForBegin(uint64_t handle, Session*& session) {
    HeldLock held;
    bool told = false;
    for (;;) {
        if (XrResult r = runningSession(handle, session); r != XR_SUCCESS) return r;
        // Negative means no frame is waiting for its begin. On a first wait that holds at once,
        // and the call does not block.
        if (session->waitedFrame < 0) return XR_SUCCESS;
        // The wait is the left side of the condition, so it happens in each round, also after the
        // message. The two seconds decide just when to print; the call goes on waiting until the
        // frame is begun or the session ends.
        if (frameSignal().wait_for(held, std::chrono::seconds(2)) == std::cv_status::timeout && !told) {
            told = true;
            std::fprintf(stderr, "simxr: xrWaitFrame: waiting for the xrBeginFrame of frame %lld\n",
                         static_cast<long long>(session->waitedFrame));
        }
    }
}

// Sleeps with the lock released until `t`, the start of a display period, or
// until the session goes away, stops or is lost.
XrResult sleepUntil(uint64_t handle, Session*& session, XrTime t) {
    HeldLock held;
    for (;;) {
        if (XrResult r = runningSession(handle, session); r != XR_SUCCESS) return r;
        const XrTime now = monotonicNow();
        if (now >= t) return XR_SUCCESS;
        // Any notify can end this early, so the remaining time is worked out anew in each round. A
        // begin on another thread does not shorten the sleep.
        frameSignal().wait_for(held, std::chrono::nanoseconds(t - now));
    }
}

}  // namespace

XrResult xrWaitFrame(Session* session, const XrFrameWaitInfo* info, XrFrameState* state) {
    const XrTime entered = monotonicNow();
    if (info != nullptr && info->type != XR_TYPE_FRAME_WAIT_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (!typed(state, XR_TYPE_FRAME_STATE)) return XR_ERROR_VALIDATION_FAILURE;
    // Copied before anything blocks: after a wait the session may be gone, and the handle is the
    // only sound way back to it.
    const uint64_t handle = session->handle;
    const bool realtime = session->instance->scenario.realtime;
    if (XrResult r = runningSession(handle, session); r != XR_SUCCESS) {
        if (r == XR_ERROR_SESSION_LOST && realtime) {
            // A lost session must not turn the application's loop into a busy spin.
            HeldLock held;
            frameSignal().wait_for(held, std::chrono::nanoseconds(session->period));
        }
        return r;
    }
    if (XrResult r = waitForBegin(handle, session); r != XR_SUCCESS) return r;
    // Done after the wait for xrBeginFrame, since that begin may have closed a discarded frame.
    // Frames still open stay, and so do closed ones behind them.
    flushRecords(*session, false);
    if (!session->everWaited) {
        session->everWaited = true;
        // Puts the start of the coming frame's period at this moment, so that the time an
        // application spent loading is not counted as missed frames. With frameCounter 0 the
        // anchor is simply now, and the first wait does not sleep.
        session->anchor = monotonicNow() - session->frameCounter * session->period;
    }
    const int64_t n = session->frameCounter;
    if (realtime) {
        // Sleeps until frame n's period starts, one period before its display time. A late
        // application does not sleep and no frame is skipped: it gets each number in turn until it
        // has caught up with the clock.
        if (XrResult r = sleepUntil(handle, session, displayTimeOf(*session, n - 1)); r != XR_SUCCESS) return r;
        // The lock was released during the sleep, so two threads can both have got past
        // waitForBegin. The one that finds the counter moved fails, and frame n is not handed out
        // twice.
        if (session->frameCounter != n) return XR_ERROR_CALL_ORDER_INVALID;  // another thread waited meanwhile
    }
    // Comes before the READY test: if the limit is reached here, the queue has gone on to STOPPING
    // and the session is not raised to FOCUSED after it.
    stopAfterFramesCheck(*session, n);
    if (session->queuedState == XR_SESSION_STATE_READY) {
        // The application now paces with the display: it is synchronised, and the
        // headset shows and focuses it at once.
        queueStateChange(*session, XR_SESSION_STATE_SYNCHRONIZED);
        queueStateChange(*session, XR_SESSION_STATE_VISIBLE);
        queueStateChange(*session, XR_SESSION_STATE_FOCUSED);
    }
    session->frameCounter = n + 1;
    session->currentFrame = n;
    session->currentDisplayTime = displayTimeOf(*session, n);
    // After the frame's time is set: an event of frame n carries frame n's
    // display time.
    fireScenarioEvents(*session, n);
    // Goes by what the application has polled. The states queued just above do not count yet, so
    // the first frame after xrBeginSession reports false until the application has fetched
    // VISIBLE.
    const bool visible =
        session->deliveredState == XR_SESSION_STATE_VISIBLE || session->deliveredState == XR_SESSION_STATE_FOCUSED;
    const bool shouldRender = visible && session->shouldRenderOverride;
    // From here a further xrWaitFrame blocks until xrBeginFrame clears this.
    session->waitedFrame = n;
    FrameRecord& record = session->records[n];
    record.frame = n;
    record.displayTime = session->currentDisplayTime;
    record.shouldRender = shouldRender;
    record.state = session->deliveredState;
    // Taken at the end of the call: xrEndFrame subtracts it to get the application's own time for
    // the frame, without the time blocked here.
    record.waitReturned = monotonicNow();
    record.waitBlockedNs = record.waitReturned - entered;
    state->predictedDisplayTime = session->currentDisplayTime;
    state->predictedDisplayPeriod = session->period;
    state->shouldRender = shouldRender ? XR_TRUE : XR_FALSE;
    return XR_SUCCESS;
}

XrResult xrBeginFrame(Session* session, const XrFrameBeginInfo* info) {
    if (info != nullptr && info->type != XR_TYPE_FRAME_BEGIN_INFO) return XR_ERROR_VALIDATION_FAILURE;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (!session->running) return XR_ERROR_SESSION_NOT_RUNNING;
    if (session->waitedFrame < 0) return XR_ERROR_CALL_ORDER_INVALID;
    // The waited frame becomes the begun one. A frame begun earlier and not ended is the discarded
    // one, and its number has to be read before it is overwritten.
    const int64_t frame = session->waitedFrame, discarded = session->begunFrame;
    session->waitedFrame = -1;
    session->begunFrame = frame;
    FrameRecord& record = session->records[frame];
    record.begun = true;
    // Releases an xrWaitFrame blocked on another thread, now that waitedFrame is clear.
    frameSignal().notify_all();
    if (discarded < 0) return XR_SUCCESS;
    // The new frame's record carries the result, since its xrBeginFrame returned it, while the
    // record that is closed is the old frame's. XR_FRAME_DISCARDED is a success code: the new
    // frame has begun.
    record.beginResult = "XR_FRAME_DISCARDED";
    closeRecord(*session, discarded);
    return XR_FRAME_DISCARDED;
}

namespace {

// `out`, when given, receives what the frame log says of the sub-image.
XrResult checkSubImage(Session& session, const XrSwapchainSubImage& sub, json* out) {
    Swapchain* sc = getSwapchain(sub.swapchain);
    if (sc == nullptr || sc->session != &session) return XR_ERROR_HANDLE_INVALID;
    // Negative while the swapchain has not released an image: there is nothing to show.
    // holdSubmittedImages relies on this test when it uses the value as an index.
    if (sc->lastReleased < 0) return XR_ERROR_LAYER_INVALID;
    const XrRect2Di& r = sub.imageRect;
    // The sums are made in 64 bits, as an offset near the 32-bit limit plus the extent would
    // overflow. A rectangle may end exactly at the edge: offset 512 with width 512 fits an image
    // 1024 wide.
    if (r.offset.x < 0 || r.offset.y < 0 || r.extent.width <= 0 || r.extent.height <= 0 ||
        static_cast<int64_t>(r.offset.x) + r.extent.width > static_cast<int64_t>(sc->info.width) ||
        static_cast<int64_t>(r.offset.y) + r.extent.height > static_cast<int64_t>(sc->info.height)) {
        return XR_ERROR_SWAPCHAIN_RECT_INVALID;
    }
    if (sub.imageArrayIndex >= sc->info.arraySize) return XR_ERROR_VALIDATION_FAILURE;
    if (out == nullptr) return XR_SUCCESS;
    *out = json{{"swapchain", sc->handle},
                {"image_index", sc->lastReleased},
                {"rect", json::array({r.offset.x, r.offset.y, r.extent.width, r.extent.height})},
                {"array_index", sub.imageArrayIndex}};
    return XR_SUCCESS;
}

const char* spaceName(const Space& s) {
    if (s.isAction) return "action";
    switch (s.referenceType) {
        case XR_REFERENCE_SPACE_TYPE_VIEW:
            return "view";
        case XR_REFERENCE_SPACE_TYPE_LOCAL:
            return "local";
        default:
            return "stage";
    }
}

// `layers`, when given, receives what the frame log says of them.
XrResult checkLayers(Session& session, const XrFrameEndInfo& info, json* layers) {
    if (layers != nullptr) *layers = json::array();
    if (info.layerCount > kMaxLayers) return XR_ERROR_LAYER_LIMIT_EXCEEDED;
    if (info.layerCount > 0 && info.layers == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    for (uint32_t i = 0; i < info.layerCount; ++i) {
        const XrCompositionLayerBaseHeader* base = info.layers[i];
        if (base == nullptr) return XR_ERROR_LAYER_INVALID;
        // Looked up for every layer but judged inside each branch, so a layer of unknown type
        // gives XR_ERROR_LAYER_INVALID even if its space is bad too.
        Space* space = getSpace(base->space);
        if (base->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
            auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(base);
            if (space == nullptr || space->session != &session) return XR_ERROR_HANDLE_INVALID;
            // Exactly two views, one per eye. The loop below and the one in holdSubmittedImages
            // index the array on the strength of this.
            if (p->viewCount != 2 || p->views == nullptr) return XR_ERROR_VALIDATION_FAILURE;
            json views = json::array();
            for (uint32_t v = 0; v < 2; ++v) {
                const XrCompositionLayerProjectionView& view = p->views[v];
                if (view.type != XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW) return XR_ERROR_VALIDATION_FAILURE;
                if (!validPose(view.pose)) return XR_ERROR_POSE_INVALID;
                json sub;
                // Without a log no JSON is built, but every check still runs, so an application
                // gets the same result with logging on or off.
                if (XrResult r = checkSubImage(session, view.subImage, layers ? &sub : nullptr); r != XR_SUCCESS)
                    return r;
                if (layers == nullptr) continue;
                sub["pose"] = poseJson(view.pose);
                sub["fov"] =
                    json::array({view.fov.angleLeft, view.fov.angleRight, view.fov.angleUp, view.fov.angleDown});
                views.push_back(sub);
            }
            if (layers == nullptr) continue;
            layers->push_back(
                json{{"type", "projection"}, {"flags", p->layerFlags}, {"space", spaceName(*space)}, {"views", views}});
        } else if (base->type == XR_TYPE_COMPOSITION_LAYER_QUAD) {
            auto* q = reinterpret_cast<const XrCompositionLayerQuad*>(base);
            if (space == nullptr || space->session != &session) return XR_ERROR_HANDLE_INVALID;
            if (!validPose(q->pose)) return XR_ERROR_POSE_INVALID;
            json sub;
            if (XrResult r = checkSubImage(session, q->subImage, layers ? &sub : nullptr); r != XR_SUCCESS) return r;
            if (layers == nullptr) continue;
            layers->push_back(json{{"type", "quad"},
                                   {"flags", q->layerFlags},
                                   {"space", spaceName(*space)},
                                   {"image", sub},
                                   {"pose", poseJson(q->pose)},
                                   {"size", json::array({q->size.width, q->size.height})}});
        } else {
            // Nothing but projection and quad layers gets through. holdSubmittedImages depends on
            // this when it takes whatever is not a projection for a quad.
            return XR_ERROR_LAYER_INVALID;
        }
    }
    return XR_SUCCESS;
}

// The images the layers name are the compositor's to read until the frame is
// shown; in fast mode no time passes for it.
void holdSubmittedImages(Session& session, const XrFrameEndInfo& info, XrTime shown) {
    if (!session.instance->scenario.realtime) return;
    const auto hold = [shown](const XrSwapchainSubImage& sub) {
        Swapchain* sc = getSwapchain(sub.swapchain);
        // No null or range test here: checkLayers has to have accepted the same layers first,
        // under the same hold of the lock.
        sc->images[static_cast<size_t>(sc->lastReleased)].heldUntil = shown;
    };
    for (uint32_t i = 0; i < info.layerCount; ++i) {
        const XrCompositionLayerBaseHeader* base = info.layers[i];
        if (base->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
            auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(base);
            for (uint32_t v = 0; v < p->viewCount; ++v) hold(p->views[v].subImage);
        } else {
            hold(reinterpret_cast<const XrCompositionLayerQuad*>(base)->subImage);
        }
    }
}

}  // namespace

void sleepUnlocked(XrDuration duration) {
    HeldLock held;
    // Any notify may end the sleep before the duration is over, and the lock is free meanwhile. A
    // caller has to check the time and look its objects up again afterwards.
    frameSignal().wait_for(held, std::chrono::nanoseconds(duration));
}

XrResult xrEndFrame(Session* session, const XrFrameEndInfo* info) {
    // Read before anything else, so that the checks and the read-back below are not counted as the
    // application's time.
    const XrTime called = monotonicNow();
    if (!typed(info, XR_TYPE_FRAME_END_INFO)) return XR_ERROR_VALIDATION_FAILURE;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    if (!session->running) return XR_ERROR_SESSION_NOT_RUNNING;
    if (session->begunFrame < 0) return XR_ERROR_CALL_ORDER_INVALID;
    // The time has to be positive but is not compared with the predicted one. The frame is
    // recorded and its images are held by its own predicted display time.
    if (info->displayTime <= 0) return XR_ERROR_TIME_INVALID;
    if (info->environmentBlendMode != XR_ENVIRONMENT_BLEND_MODE_OPAQUE) {
        // A mode that OpenXR defines but simxr does not offer gets the specific error; a value
        // outside those is an invalid argument.
        return (info->environmentBlendMode == XR_ENVIRONMENT_BLEND_MODE_ADDITIVE ||
                info->environmentBlendMode == XR_ENVIRONMENT_BLEND_MODE_ALPHA_BLEND)
                   ? XR_ERROR_ENVIRONMENT_BLEND_MODE_UNSUPPORTED
                   : XR_ERROR_VALIDATION_FAILURE;
    }
    json layers;
    // All layers are checked before any state changes. After an error the frame is still begun,
    // and the application can call xrEndFrame again with corrected layers.
    if (XrResult r = checkLayers(*session, *info, session->log != nullptr ? &layers : nullptr); r != XR_SUCCESS)
        return r;
    const int64_t frame = session->begunFrame;
    session->begunFrame = -1;
    FrameRecord& record = session->records[frame];
    record.ended = true;
    record.appFrameNs = called - record.waitReturned;
    record.layers = std::move(layers);
    holdSubmittedImages(*session, *info, record.displayTime);
    readBackFrame(*session, *info, record);
    stopAfterFramesCheck(*session, frame + 1);
    // Has to come last: it may write and erase the record, and the reference used above would then
    // dangle.
    closeRecord(*session, frame);
    return XR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Spaces and views

XrResult xrEnumerateReferenceSpaces(Session* session, uint32_t capacity, uint32_t* count,
                                    XrReferenceSpaceType* spaces) {
    return fillValues<XrReferenceSpaceType>(capacity, count, spaces, session->instance->scenario.referenceSpaces);
}

XrResult xrCreateReferenceSpace(Session* session, const XrReferenceSpaceCreateInfo* info, XrSpace* out) {
    if (!typed(info, XR_TYPE_REFERENCE_SPACE_CREATE_INFO) || out == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    // Asks the scenario's list, so a space that OpenXR defines but the scenario leaves out is
    // refused just like an unknown type.
    if (!spaceListed(*session, info->referenceSpaceType)) return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
    if (!validPose(info->poseInReferenceSpace)) return XR_ERROR_POSE_INVALID;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    auto space = std::make_unique<Space>();
    space->session = session;
    space->referenceType = info->referenceSpaceType;
    space->pose = info->poseInReferenceSpace;
    uint64_t h = addObject(std::move(space));
    // The session keeps the handle so that destroying it also removes spaces the application did
    // not destroy.
    session->spaces.push_back(h);
    *out = toHandle<XrSpace>(h);
    return XR_SUCCESS;
}

XrResult xrGetReferenceSpaceBoundsRect(Session* session, XrReferenceSpaceType type, XrExtent2Df* bounds) {
    if (bounds == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (!spaceListed(*session, type)) return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
    if (type == XR_REFERENCE_SPACE_TYPE_STAGE) {
        *bounds = {3.0f, 3.0f};
        return XR_SUCCESS;
    }
    if (type == XR_REFERENCE_SPACE_TYPE_VIEW || type == XR_REFERENCE_SPACE_TYPE_LOCAL) {
        *bounds = {0, 0};
        // A success code that says the space is supported but has no bounds; the extent is zeroed
        // so that no stale size is read.
        return XR_SPACE_BOUNDS_UNAVAILABLE;
    }
    return XR_ERROR_REFERENCE_SPACE_UNSUPPORTED;
}

XrResult xrDestroySpace(Space* space) {
    removeChild(space->session->spaces, space->handle);
    return XR_SUCCESS;
}

namespace {

// A space as the frame log names it: the reference space's type, or the
// action's name and subaction path.
std::string spaceLabel(const Session& session, const Space& space) {
    if (!space.isAction) {
        for (const ReferenceSpaceName& n : kReferenceSpaces) {
            if (n.type == space.referenceType) return n.name;
        }
        return "reference";
    }
    // The action may have been destroyed while its space lives on, so a plain word stands in for
    // its name. A space without a subaction path is labelled with the name alone.
    const Action* action = lookup<Action, Kind::Action>(space.action);
    const std::string name = action != nullptr ? action->name : "action";
    const std::string* sub = pathString(*session.instance, space.subactionPath);
    return sub == nullptr ? name : name + " " + *sub;
}

// How a space moves relative to a base, in the base's frame, as OpenXR
// defines XrSpaceVelocity.
void relativeVelocity(const SpaceInStage& sp, const SpaceInStage& bp, XrSpaceVelocity& v) {
    const XrQuaternionf toBase = conjugate(bp.pose.orientation);
    const XrVector3f offset = minus(sp.pose.position, bp.pose.position);
    // Takes away the base's own movement, including what its turning causes at the space's
    // distance, then turns the rest into base axes. If the base turns at 1 rad/s about y and a
    // still space lies 2 m along x, the space appears to move at 2 m/s along positive z.
    v.linearVelocity = rotate(toBase, minus(minus(sp.linear, bp.linear), cross(bp.angular, offset)));
    v.angularVelocity = rotate(toBase, minus(sp.angular, bp.angular));
    // The caller sets velocityFlags before calling. Zeroing the parts not valid keeps leftovers
    // from being used as velocities.
    if ((v.velocityFlags & XR_SPACE_VELOCITY_LINEAR_VALID_BIT) == 0) v.linearVelocity = {0, 0, 0};
    if ((v.velocityFlags & XR_SPACE_VELOCITY_ANGULAR_VALID_BIT) == 0) v.angularVelocity = {0, 0, 0};
}

json velocityJson(const XrSpaceVelocity& v) {
    return json{{"flags", v.velocityFlags}, {"linear", vec(v.linearVelocity)}, {"angular", vec(v.angularVelocity)}};
}

}  // namespace

XrResult xrLocateSpace(Space* space, XrSpace baseHandle, XrTime time, XrSpaceLocation* location) {
    const XrTime called = monotonicNow();
    Space* base = getSpace(baseHandle);
    if (base == nullptr) return XR_ERROR_HANDLE_INVALID;
    Session& session = *space->session;
    if (base->session != space->session) return XR_ERROR_VALIDATION_FAILURE;
    if (!typed(location, XR_TYPE_SPACE_LOCATION)) return XR_ERROR_VALIDATION_FAILURE;
    if (time <= 0) return XR_ERROR_TIME_INVALID;
    if (session.lost) return XR_ERROR_SESSION_LOST;
    const int64_t frame = frameAt(session, time);
    const SpaceInStage sp = spaceInStage(session, *space, time);
    const SpaceInStage bp = spaceInStage(session, *base, time);
    // A bit survives only if both spaces have it: a hand that is fully tracked has no valid
    // position against a head whose position is lost.
    XrSpaceLocationFlags flags = sp.flags & bp.flags;
    // Without a valid orientation the relative position has no meaningful axes, so the whole
    // answer is withdrawn and the identity returned.
    if ((flags & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) == 0) flags = 0;
    if (flags != 0) {
        // Both poses are in the stage, so the base's inverse carries the space into the base. With
        // no rotation, a base at height 1.0 and a space at 1.5 give a position 0.5 up.
        location->pose = multiply(inverse(bp.pose), sp.pose);
    } else {
        location->pose = {{0, 0, 0, 1}, {0, 0, 0}};
    }
    location->locationFlags = flags;
    XrSpaceVelocity* velocity = nullptr;
    for (auto* s = static_cast<XrBaseOutStructure*>(location->next); s != nullptr; s = s->next) {
        if (s->type == XR_TYPE_SPACE_VELOCITY) {
            velocity = reinterpret_cast<XrSpaceVelocity*>(s);
            // Set before relativeVelocity, which reads these flags to decide what to zero. They
            // come from the combined location flags, so they also depend on the base.
            velocity->velocityFlags = velocityFlags(flags);
            relativeVelocity(sp, bp, *velocity);
        }
    }
    auto record = session.records.find(frame);
    // The hand's report goes to the frame that the asked time falls in, if its record is still
    // kept, and a later locate overwrites it. A locate that failed for want of tracking still
    // counts as located, with flags 0.
    if (sp.hand >= 0 && record != session.records.end()) {
        HandReport& r = record->second.hands[sp.hand];
        r.located = true;
        r.flags = flags;
        r.pose = location->pose;
    }
    if (session.log != nullptr) {
        // Unlike the hand's report, this entry goes to the frame the application is working on,
        // whatever time it asked for. The answered time is that of the space if it follows a
        // device, and otherwise that of the base.
        json entry{
            {"space", spaceLabel(session, *space)},
            {"base", spaceLabel(session, *base)},
            {"time", time},
            {"call_time", called},
            {"answered_time",
             space->isAction || space->referenceType == XR_REFERENCE_SPACE_TYPE_VIEW ? sp.answered : bp.answered},
            {"flags", flags},
            {"position", vec(location->pose.position)},
            {"orientation", quat(location->pose.orientation)}};
        if (sp.hand >= 0) entry["hand"] = sp.hand == 0 ? "left" : "right";
        if (velocity != nullptr) entry["velocity"] = velocityJson(*velocity);
        activeRecord(session).locates.push_back(std::move(entry));
    }
    return XR_SUCCESS;
}

XrResult xrLocateViews(Session* session, const XrViewLocateInfo* info, XrViewState* viewState, uint32_t capacity,
                       uint32_t* count, XrView* views) {
    const XrTime called = monotonicNow();
    if (!typed(info, XR_TYPE_VIEW_LOCATE_INFO) || !typed(viewState, XR_TYPE_VIEW_STATE) || count == nullptr) {
        return XR_ERROR_VALIDATION_FAILURE;
    }
    if (XrResult r = checkViewConfiguration(info->viewConfigurationType); r != XR_SUCCESS) return r;
    if (info->displayTime <= 0) return XR_ERROR_TIME_INVALID;
    Space* space = getSpace(info->space);
    if (space == nullptr || space->session != session) return XR_ERROR_HANDLE_INVALID;
    if (session->lost) return XR_ERROR_SESSION_LOST;
    *count = 2;
    // The call that just asks for the number ends here, with the view state and the views
    // untouched.
    if (capacity == 0) return XR_SUCCESS;
    if (views == nullptr) return XR_ERROR_VALIDATION_FAILURE;
    if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
    for (uint32_t i = 0; i < 2; ++i) {
        // Both types are tested before either view is written, so a bad second element does not
        // leave the first one changed.
        if (views[i].type != XR_TYPE_VIEW) return XR_ERROR_VALIDATION_FAILURE;
    }
    const Scenario& s = session->instance->scenario;
    // The eyes in the base space are known as far as both the base and the
    // head are, except in the head's own space, where they sit still.
    const bool inHead = !space->isAction && space->referenceType == XR_REFERENCE_SPACE_TYPE_VIEW;
    XrPosef base = space->pose;  // in the head, when it is the head's space
    XrPosef head{{0, 0, 0, 1}, {0, 0, 0}};
    XrSpaceLocationFlags bf = locationFlags(Tracking::Full);
    XrTime answered = info->displayTime;
    if (!inHead) {
        // A temporary head space that is not in the object table. Going through spaceInStage gives
        // the head the same lag, history and lost tracking that xrLocateSpace would report.
        Space headSpace;
        headSpace.referenceType = XR_REFERENCE_SPACE_TYPE_VIEW;
        const SpaceInStage b = spaceInStage(*session, *space, info->displayTime);
        const SpaceInStage h = spaceInStage(*session, headSpace, info->displayTime);
        base = b.pose;
        head = h.pose;
        bf = b.flags & h.flags;
        answered = h.answered;
    }
    const int64_t frame = frameAt(*session, answered);
    XrViewStateFlags flags = 0;
    if (bf & XR_SPACE_LOCATION_ORIENTATION_VALID_BIT) flags |= XR_VIEW_STATE_ORIENTATION_VALID_BIT;
    if (bf & XR_SPACE_LOCATION_POSITION_VALID_BIT) flags |= XR_VIEW_STATE_POSITION_VALID_BIT;
    // spaceInStage has applied these switches to the head already. The test here is for the head's
    // own space, which skips that path and starts from full flags.
    if (s.orientationTracking && (bf & XR_SPACE_LOCATION_ORIENTATION_TRACKED_BIT))
        flags |= XR_VIEW_STATE_ORIENTATION_TRACKED_BIT;
    if (s.positionTracking && (bf & XR_SPACE_LOCATION_POSITION_TRACKED_BIT))
        flags |= XR_VIEW_STATE_POSITION_TRACKED_BIT;
    viewState->viewStateFlags = flags;
    const float deg = static_cast<float>(std::numbers::pi / 180.0);
    for (uint32_t i = 0; i < 2; ++i) {
        // Half the eye distance to each side along the head's x axis: 0.064 m puts the left eye at
        // -0.032 and the right eye at 0.032.
        XrPosef eyeInHead{{0, 0, 0, 1}, {static_cast<float>((i == 0 ? -0.5 : 0.5) * s.ipd), 0, 0}};
        XrPosef eye = multiply(head, eyeInHead);
        // In the head's own space `head` is the identity and `base` the space's offset, so the
        // same product serves both cases. Parts the flags do not vouch for are garbled at the end,
        // after the eye offset.
        views[i].pose = garbled(multiply(inverse(base), eye), bf, frame);
        // The scenario gives all four angles as positive degrees; OpenXR wants radians with left
        // and down negative. A left of 45 becomes about -0.785.
        views[i].fov = {-static_cast<float>(s.fovLeft) * deg, static_cast<float>(s.fovRight) * deg,
                        static_cast<float>(s.fovUp) * deg, -static_cast<float>(s.fovDown) * deg};
    }
    if (session->log != nullptr) {
        json logged = json::array();
        for (uint32_t i = 0; i < 2; ++i) {
            const XrFovf& f = views[i].fov;
            logged.push_back(json{{"position", vec(views[i].pose.position)},
                                  {"orientation", quat(views[i].pose.orientation)},
                                  {"fov", json::array({f.angleLeft, f.angleRight, f.angleUp, f.angleDown})}});
        }
        activeRecord(*session).views.push_back(json{{"base", spaceLabel(*session, *space)},
                                                    {"time", info->displayTime},
                                                    {"call_time", called},
                                                    {"answered_time", answered},
                                                    {"flags", flags},
                                                    {"views", std::move(logged)}});
    }
    return XR_SUCCESS;
}

}  // namespace simxr
