import { Mic, MicOff, Monitor, MonitorOff, Phone, PhoneOff, Settings2, Video, VideoOff } from "lucide-react";
import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import type { CallController, CallDevices, DeviceKind } from "../../engine/calls/call-controller";
import type { MediaStreamLike } from "../../engine/calls/media";
import { Identicon } from "../identicon";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { formatElapsed, isCameraOn, showsVideoArea } from "./call-rules";

/** What the call screens use of the call controller. */
export type CallControls = Pick<
  CallController,
  | "activeCall"
  | "callError"
  | "startCall"
  | "answerCall"
  | "declineCall"
  | "endCall"
  | "toggleMute"
  | "toggleVideo"
  | "toggleScreenShare"
> &
  Partial<Pick<CallController, "devices" | "chooseDevice">>;

const ELAPSED_REFRESH_MS = 1000;

/** "Audio call" and "Video call", while the peer's link is open and there is no call. */
export function CallButtons({ calls, peerId, linkOpen }: { calls: CallControls; peerId: string; linkOpen: boolean }) {
  if (!linkOpen || calls.activeCall) return null;
  return (
    <>
      <Button
        variant="ghost"
        size="icon"
        className="size-8"
        aria-label="Audio call"
        title="Audio call"
        onClick={() => void calls.startCall(peerId, "audio")}
      >
        <Phone aria-hidden />
      </Button>
      <Button
        variant="ghost"
        size="icon"
        className="hidden size-8 sm:inline-flex"
        aria-label="Video call"
        title="Video call"
        onClick={() => void calls.startCall(peerId, "video")}
      >
        <Video aria-hidden />
      </Button>
    </>
  );
}

/** The call error, the incoming-call banner and the call panel for the conversation with `peerId`. */
export function CallArea({ calls, peerId, peerName }: { calls: CallControls; peerId: string; peerName: string }) {
  const call = calls.activeCall?.peerId === peerId ? calls.activeCall : null;
  return (
    <>
      {calls.callError ? (
        <div
          role="alert"
          className="shrink-0 border-b border-danger/40 bg-danger px-4 py-2 text-sm text-danger-foreground"
        >
          {calls.callError}
        </div>
      ) : null}
      {call?.state === "ringing" && call.direction === "incoming" ? (
        <IncomingCallBanner calls={calls} peerName={peerName} />
      ) : null}
      {call && (call.state === "active" || call.direction === "outgoing") ? (
        <CallPanel calls={calls} peerName={peerName} />
      ) : null}
    </>
  );
}

/** "<peerName> is calling (<mediaType>)..." with "Accept" and "Decline"; it pulses while it rings. */
export function IncomingCallBanner({
  calls,
  peerName,
  onAccept,
}: {
  calls: CallControls;
  peerName: string;
  onAccept?: () => void;
}) {
  const call = calls.activeCall;
  if (!call) return null;
  const Icon = call.mediaType === "video" ? Video : Phone;
  return (
    <div
      role="region"
      aria-label="Incoming call"
      className="flex shrink-0 items-center gap-3 border-b border-success/40 bg-success/15 px-4 py-2 text-sm motion-safe:animate-pulse"
    >
      <Icon aria-hidden className="size-4 text-success" />
      {/* Said as it starts to ring, whatever has the focus. */}
      <span role="alert" className="min-w-0 flex-1 truncate">
        <bdi>{peerName}</bdi>
        {` is calling (${call.mediaType})...`}
      </span>
      <Button
        size="sm"
        className="bg-success text-success-foreground hover:bg-success/90"
        onClick={() => {
          onAccept?.();
          void calls.answerCall();
        }}
      >
        Accept
      </Button>
      <Button size="sm" variant="danger" onClick={() => calls.declineCall()}>
        Decline
      </Button>
    </div>
  );
}

/** Plays `stream` in a media element (the element is given the stream, never a URL). */
function useStream<T extends HTMLMediaElement>(stream: MediaStreamLike | null) {
  const ref = useRef<T>(null);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    // autoPlay starts it: the user has just pressed call or accept.
    element.srcObject = (stream as MediaStream | null) ?? null;
  }, [stream]);
  return ref;
}

function RemoteVideo({ stream, screen }: { stream: MediaStreamLike | null; screen: boolean }) {
  const ref = useStream<HTMLVideoElement>(stream);
  return (
    <video
      ref={ref}
      autoPlay
      playsInline
      aria-label="Remote video"
      className={cn("size-full bg-black", screen ? "object-contain" : "object-cover")}
    />
  );
}

function LocalPreview({ stream }: { stream: MediaStreamLike | null }) {
  const ref = useStream<HTMLVideoElement>(stream);
  return (
    <video
      ref={ref}
      autoPlay
      playsInline
      muted
      aria-label="Your camera"
      className="absolute right-3 bottom-3 h-24 w-32 rounded-md border border-border bg-black object-cover shadow-md"
    />
  );
}

function RemoteAudio({ stream }: { stream: MediaStreamLike | null }) {
  const ref = useStream<HTMLAudioElement>(stream);
  return <audio ref={ref} autoPlay aria-label="Remote audio" className="hidden" />;
}

/** "0:00" until the first refresh, then the time since `startedAt`, every second. */
function Elapsed({ startedAt }: { startedAt: number }) {
  const [now, setNow] = useState<number | null>(null);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), ELAPSED_REFRESH_MS);
    return () => clearInterval(timer);
  }, [startedAt]);
  return <>{now === null ? "0:00" : formatElapsed(now - startedAt)}</>;
}

function RoundButton({
  label,
  tint,
  onClick,
  children,
  expanded,
}: {
  label: string;
  tint?: "danger" | "success";
  onClick: () => void;
  children: ReactNode;
  expanded?: boolean;
}) {
  return (
    <Button
      variant="outline"
      size="icon"
      aria-label={label}
      title={label}
      aria-expanded={expanded}
      onClick={onClick}
      className={cn(
        "size-11 rounded-full",
        tint === "danger" && "border-danger bg-danger text-danger-foreground hover:bg-danger/90",
        tint === "success" && "border-success bg-success text-success-foreground hover:bg-success/90",
      )}
    >
      {children}
    </Button>
  );
}

/** The call in progress (or ringing out) with this peer: picture or identicon, status and controls. */
export function CallPanel({ calls, peerName }: { calls: CallControls; peerName: string }) {
  const call = calls.activeCall;
  const [picking, setPicking] = useState(false);
  if (!call) return null;
  const videoArea = showsVideoArea(call);
  const cameraOn = isCameraOn(call);
  const remoteHasVideo = (call.remoteStream?.getVideoTracks().length ?? 0) > 0;
  const status =
    call.state === "ringing" && call.direction === "outgoing" ? (
      "Ringing..."
    ) : call.state === "active" && call.startedAt !== null ? (
      <Elapsed startedAt={call.startedAt} />
    ) : (
      "Connecting..."
    );
  return (
    <section
      aria-label="Call"
      className="flex shrink-0 flex-col items-center gap-3 border-b border-border bg-muted/40 px-4 py-3"
    >
      {videoArea ? (
        <div className="relative aspect-video max-h-[45vh] w-full max-w-2xl overflow-hidden rounded-lg bg-black">
          <RemoteVideo stream={remoteHasVideo ? call.remoteStream : null} screen={call.remoteIsScreenSharing} />
          {call.remoteIsScreenSharing ? (
            <span className="absolute top-2 left-2 rounded bg-black/60 px-2 py-0.5 text-xs text-white">
              Screen shared
            </span>
          ) : null}
          {cameraOn ? <LocalPreview stream={call.localStream} /> : null}
        </div>
      ) : (
        <div className="flex flex-col items-center gap-2 py-2">
          <Identicon publicKey={call.peerId} size={64} />
          <bdi className="font-medium">{peerName}</bdi>
        </div>
      )}
      {videoArea && remoteHasVideo ? null : <RemoteAudio stream={call.remoteStream} />}
      <div className="flex flex-col items-center gap-1">
        <p role="status" aria-label="Call status" className="text-sm text-muted-foreground tabular-nums">
          {status}
        </p>
        {/* Always there, so a reader hears it change: the peer's voice stopping is otherwise a mystery. */}
        <p role="status" aria-label="Peer microphone" className="text-sm text-muted-foreground">
          {call.state === "active" && call.remoteIsMuted ? (
            <span className="inline-flex items-center gap-1.5">
              <MicOff aria-hidden className="size-4 text-danger" />
              <bdi>{peerName}</bdi> is muted
            </span>
          ) : null}
        </p>
      </div>
      <div className="flex items-center gap-3">
        <RoundButton
          label={call.isMuted ? "Unmute" : "Mute"}
          tint={call.isMuted ? "danger" : undefined}
          onClick={() => calls.toggleMute()}
        >
          {call.isMuted ? <MicOff aria-hidden /> : <Mic aria-hidden />}
        </RoundButton>
        {call.mediaType === "video" || call.state === "active" ? (
          <RoundButton
            label={cameraOn ? "Turn off camera" : "Turn on camera"}
            tint={!cameraOn && call.mediaType === "video" ? "danger" : undefined}
            onClick={() => void calls.toggleVideo()}
          >
            {cameraOn ? <Video aria-hidden /> : <VideoOff aria-hidden />}
          </RoundButton>
        ) : null}
        {call.state === "active" ? (
          <RoundButton
            label={call.isScreenSharing ? "Stop screen sharing" : "Share screen"}
            tint={call.isScreenSharing ? "success" : undefined}
            onClick={() => void calls.toggleScreenShare()}
          >
            {call.isScreenSharing ? <MonitorOff aria-hidden /> : <Monitor aria-hidden />}
          </RoundButton>
        ) : null}
        {calls.devices && calls.chooseDevice ? (
          <RoundButton label="Choose devices" expanded={picking} onClick={() => setPicking((p) => !p)}>
            <Settings2 aria-hidden />
          </RoundButton>
        ) : null}
        <RoundButton label="End call" tint="danger" onClick={() => calls.endCall()}>
          <PhoneOff aria-hidden />
        </RoundButton>
      </div>
      {picking && calls.devices && calls.chooseDevice ? (
        <DevicePicker calls={calls as DeviceControls} camera={call.mediaType === "video"} />
      ) : null}
    </section>
  );
}

/**
 * A call with a peer whose conversation is not on screen: rings here, or
 * keeps playing the peer's voice with a way back and a way to hang up.
 */
export function CallElsewhere({
  calls,
  peerName,
  onOpen,
}: {
  calls: CallControls;
  peerName: string;
  onOpen: () => void;
}) {
  const call = calls.activeCall;
  if (!call) return null;
  if (call.state === "ringing" && call.direction === "incoming") {
    return <IncomingCallBanner calls={calls} peerName={peerName} onAccept={onOpen} />;
  }
  return (
    <div
      role="region"
      aria-label="Call in progress"
      className="flex shrink-0 items-center gap-3 border-b border-border bg-muted/40 px-4 py-2 text-sm"
    >
      <RemoteAudio stream={call.remoteStream} />
      <Phone aria-hidden className="size-4 text-success" />
      <span className="min-w-0 flex-1 truncate">
        Call with <bdi>{peerName}</bdi>
        {" · "}
        {call.state === "active" && call.startedAt !== null ? <Elapsed startedAt={call.startedAt} /> : "Ringing..."}
      </span>
      <Button size="sm" variant="outline" onClick={onOpen}>
        Open call
      </Button>
      <Button size="sm" variant="danger" onClick={() => calls.endCall()}>
        End call
      </Button>
    </div>
  );
}

/** "Microphone 2" for a device the platform names with an empty label. */
function deviceName(label: string, kind: string, index: number): string {
  return label || `${kind} ${index + 1}`;
}

/**
 * The microphones and cameras there are, the chosen ones selected; a choice
 * takes effect in the call at once and is kept for the next calls.
 */
type DeviceControls = Pick<CallController, "devices" | "chooseDevice">;

export function DevicePicker({ calls, camera }: { calls: DeviceControls; camera: boolean }) {
  const [devices, setDevices] = useState<CallDevices | null>(null);
  const id = useId();
  useEffect(() => {
    let live = true;
    const refresh = () =>
      void calls.devices().then((d) => {
        if (live) setDevices(d);
      });
    refresh();
    // A headset plugged in while the picker is open shows up in it.
    const media = (globalThis as { navigator?: { mediaDevices?: EventTarget } }).navigator?.mediaDevices;
    media?.addEventListener?.("devicechange", refresh);
    return () => {
      live = false;
      media?.removeEventListener?.("devicechange", refresh);
    };
  }, [calls]);
  if (!devices) return null;
  const pick = (kind: DeviceKind, deviceId: string) =>
    void calls
      .chooseDevice(kind, deviceId)
      .then(() => calls.devices())
      .then(setDevices);
  const rows: Array<[DeviceKind, string, CallDevices["microphones"], string | null]> = [
    ["microphone", "Microphone", devices.microphones, devices.microphone],
  ];
  if (camera) rows.push(["camera", "Camera", devices.cameras, devices.camera]);
  return (
    <div role="group" aria-label="Devices" className="flex flex-wrap items-center justify-center gap-3 text-sm">
      {rows.map(([kind, label, options, chosen]) => (
        <label key={kind} htmlFor={`${id}-${kind}`} className="flex items-center gap-2">
          {label}
          <select
            id={`${id}-${kind}`}
            value={chosen ?? ""}
            onChange={(e) => pick(kind, e.target.value)}
            className="max-w-56 rounded-md border border-border bg-background px-2 py-1 text-foreground"
          >
            <option value="">System default</option>
            {options
              .filter((d) => d.deviceId !== "" && d.deviceId !== "default")
              .map((d, i) => (
                <option key={d.deviceId} value={d.deviceId}>
                  {deviceName(d.label, label, i)}
                </option>
              ))}
          </select>
        </label>
      ))}
    </div>
  );
}
