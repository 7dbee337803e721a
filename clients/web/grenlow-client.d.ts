// Type declarations of grenlow-client: a datagram tunnel from a browser to
// the UDP service behind a grenlow answerer, over a WebRTC data channel.

/** Milliseconds that connect() and createOffer() wait by default (30000). */
export const DEFAULT_TIMEOUT_MS: number;
/** grenlow's default sTimeTolerance, in seconds (30). */
export const DEFAULT_TOLERANCE_SECONDS: number;
/** The largest datagram grenlow forwards, in bytes, either way (2040); its answer says so in a=max-message-size. */
export const MAX_DATAGRAM_SIZE: number;

export interface ConnectOptions {
  /** The relay URL (ws: or wss:) of the path the answering grenlow listens on; a ?token=... in it is sent as it is. */
  url: string | URL;
  /** grenlow's PeerPSK: the key of the signaling envelope, used as its UTF-8 bytes. */
  psk: string;
  /** STUN and TURN servers for the peer connection. */
  iceServers?: RTCIceServer[];
  /** Bound on the whole connection, from the offer to the open channel; DEFAULT_TIMEOUT_MS when absent. */
  timeoutMs?: number;
  /** Accepted clock difference for the answer's time stamp, like grenlow's sTimeTolerance; 30 when absent. */
  toleranceSeconds?: number | bigint;
  /** Bytes queued in the browser over which send() drops and counts instead of queueing; no threshold when absent. */
  maxBufferedAmount?: number;
  /** The WebRTC implementation; globalThis.RTCPeerConnection when absent (Node.js needs one given). */
  RTCPeerConnection?: typeof RTCPeerConnection;
  /** The WebSocket implementation; globalThis.WebSocket when absent. */
  WebSocket?: typeof WebSocket;
}

export interface CreateOfferOptions {
  iceServers?: RTCIceServer[];
  /** Bound on ICE gathering, and then on the wait for the channel after accept(); DEFAULT_TIMEOUT_MS when absent. */
  timeoutMs?: number;
  /** As for connect(). */
  maxBufferedAmount?: number;
  /** As for connect(). */
  RTCPeerConnection?: typeof RTCPeerConnection;
}

export interface GrenlowTunnelEventMap {
  /** One datagram from the service; event.data holds its bytes. */
  message: MessageEvent<Uint8Array>;
  /** The peer connection's state changed (see state). */
  statechange: Event;
  /** The tunnel ended: close() was called, the channel closed or the connection failed. Sent once. */
  close: Event;
}

/** grenlow's channel "data" (unordered, no retransmissions): one message is one datagram. */
export interface GrenlowTunnel extends EventTarget {
  /** The peer connection's state; "closed" once the tunnel has ended. */
  readonly state: RTCPeerConnectionState;
  onmessage: ((this: GrenlowTunnel, event: MessageEvent<Uint8Array>) => void) | null;
  onclose: ((this: GrenlowTunnel, event: Event) => void) | null;
  /** The largest datagram send() takes: the answer's a=max-message-size, at most MAX_DATAGRAM_SIZE. */
  readonly maxMessageSize: number;
  /** Datagrams send() dropped because the send queue was full or held more than maxBufferedAmount. */
  readonly dropped: number;
  /** Bytes queued in the browser and not yet sent. */
  readonly bufferedAmount: number;
  /**
   * Sends one datagram: true when queued, false when dropped and counted in dropped (the
   * browser's send queue was full, or held more than maxBufferedAmount). Throws RangeError
   * over maxMessageSize, TypeError for other types, Error once the tunnel is closed.
   */
  send(bytes: Uint8Array | ArrayBuffer | ArrayBufferView): boolean;
  /** Ends the tunnel and its peer connection. */
  close(): void;
  addEventListener<K extends keyof GrenlowTunnelEventMap>(
    type: K,
    listener: (this: GrenlowTunnel, event: GrenlowTunnelEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  removeEventListener<K extends keyof GrenlowTunnelEventMap>(
    type: K,
    listener: (this: GrenlowTunnel, event: GrenlowTunnelEventMap[K]) => void,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void;
}

/**
 * Offers, exchanges the sealed offer and answer through the relay, checks
 * the answer's envelope and waits for grenlow's channel. Rejects with an
 * Error whose message starts with "relay refused", "envelope refused",
 * "no answer in time" or "connection failed".
 */
export function connect(options: ConnectOptions): Promise<GrenlowTunnel>;

/** An offer waiting for grenlow's answer text (the console path). */
export interface PendingOffer {
  /** The offer text to give grenlow: base64 of {"type":"offer","sdp":"..."}. */
  readonly offerText: string;
  /** Takes the answer text that grenlow printed (line breaks ignored); once only. */
  accept(answerText: string): Promise<GrenlowTunnel>;
  /** Abandons the offer. */
  close(): void;
}

/** A complete (non-trickle) offer for the console path. */
export function createOffer(options?: CreateOfferOptions): Promise<PendingOffer>;

/**
 * The envelope text (JSON) of messageText, keyed with psk and stamped with
 * nowMicros, microseconds since 1970-01-01T00:00:00Z (the clock's when absent).
 */
export function sealEnvelope(psk: string, messageText: string, nowMicros?: number | bigint): Promise<string>;

/**
 * The Message of an envelope text whose MAC matches psk and whose time stamp
 * lies strictly within toleranceSeconds (30 when absent) of nowMicros (the
 * clock's when absent). Rejects with an Error "envelope refused: ..." otherwise.
 */
export function openEnvelope(
  psk: string,
  envelopeText: string,
  nowMicros?: number | bigint,
  toleranceSeconds?: number | bigint,
): Promise<string>;
