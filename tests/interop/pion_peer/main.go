// A pion (Go) WebRTC peer for the interop tests, speaking the one-line
// base64 JSON description texts on standard input and output (non-trickle:
// every description carries all candidates). Logs go to standard error.
//
// --role offer: opens "data" (unordered, maxRetransmits 0, protocol "raw")
// because an offer needs a channel, offers, reads the answer, waits for the
// peer's own channel "data", then sends binary messages on the peer's
// channel and expects each back unchanged (the peer echoes), then one of
// 65,508 bytes that it does not expect back, then one more it does. Prints a
// JSON report as its last line.
//
// --role answer: answers the offer read from standard input, opens its own
// "data" channel as well, and echoes every message on the channel it came
// from until standard input closes or --lifetime passes. Prints a JSON
// report of the channels it saw.
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"os"
	"sync"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/webrtc/v3"
)

type description struct {
	Type string `json:"type"`
	SDP  string `json:"sdp"`
}

type channelInfo struct {
	Label             string  `json:"label"`
	Protocol          string  `json:"protocol"`
	Ordered           bool    `json:"ordered"`
	MaxRetransmits    *uint16 `json:"maxRetransmits"`
	MaxPacketLifeTime *uint16 `json:"maxPacketLifeTime"`
	Negotiated        bool    `json:"negotiated"`
	ID                *uint16 `json:"id"`
}

func infoOf(dc *webrtc.DataChannel) channelInfo {
	return channelInfo{dc.Label(), dc.Protocol(), dc.Ordered(), dc.MaxRetransmits(), dc.MaxPacketLifeTime(),
		dc.Negotiated(), dc.ID()}
}

// peer holds what both roles record, guarded by mu.
type peer struct {
	mu       sync.Mutex
	pc       *webrtc.PeerConnection
	states   []string
	channels []channelInfo
}

// networkTypes reads --network: udp4 (the default: most test namespaces
// have nothing else), udp6, or both.
func networkTypes(name string) []webrtc.NetworkType {
	switch name {
	case "udp4":
		return []webrtc.NetworkType{webrtc.NetworkTypeUDP4}
	case "udp6":
		return []webrtc.NetworkType{webrtc.NetworkTypeUDP6}
	case "both":
		return []webrtc.NetworkType{webrtc.NetworkTypeUDP4, webrtc.NetworkTypeUDP6}
	}
	log.Fatalf("--network udp4, udp6 or both, not %q", name)
	return nil
}

var network = "udp4"

func newPeer() *peer {
	var settings webrtc.SettingEngine
	settings.SetNetworkTypes(networkTypes(network))
	settings.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	api := webrtc.NewAPI(webrtc.WithSettingEngine(settings))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	check(err, "new peer connection")
	p := &peer{pc: pc, states: []string{}, channels: []channelInfo{}}
	pc.OnConnectionStateChange(func(state webrtc.PeerConnectionState) {
		log.Printf("connection state %s", state)
		p.mu.Lock()
		p.states = append(p.states, state.String())
		p.mu.Unlock()
	})
	return p
}

func check(err error, what string) {
	if err != nil {
		log.Fatalf("%s: %v", what, err)
	}
}

func ownChannel(pc *webrtc.PeerConnection) *webrtc.DataChannel {
	ordered := false
	retransmits := uint16(0)
	protocol := "raw"
	dc, err := pc.CreateDataChannel("data", &webrtc.DataChannelInit{
		Ordered: &ordered, MaxRetransmits: &retransmits, Protocol: &protocol})
	check(err, "create data channel")
	return dc
}

// lines delivers standard input line by line; closed at end of input.
func lines() <-chan string {
	out := make(chan string)
	go func() {
		scanner := bufio.NewScanner(os.Stdin)
		scanner.Buffer(make([]byte, 1<<16), 1<<22)
		for scanner.Scan() {
			out <- scanner.Text()
		}
		close(out)
	}()
	return out
}

func readDescription(input <-chan string, timeout time.Duration) webrtc.SessionDescription {
	select {
	case line, ok := <-input:
		if !ok {
			log.Fatal("standard input closed before a description")
		}
		raw, err := base64.StdEncoding.DecodeString(line)
		check(err, "description base64")
		var d description
		check(json.Unmarshal(raw, &d), "description json")
		return webrtc.SessionDescription{Type: webrtc.NewSDPType(d.Type), SDP: d.SDP}
	case <-time.After(timeout):
		log.Fatalf("no description within %v", timeout)
	}
	panic("unreachable")
}

// publish sets the local description, waits for gathering to finish and
// prints the complete description as one line.
func (p *peer) publish(d webrtc.SessionDescription, timeout time.Duration) {
	gathered := webrtc.GatheringCompletePromise(p.pc)
	check(p.pc.SetLocalDescription(d), "set local description")
	select {
	case <-gathered:
	case <-time.After(timeout):
		log.Fatalf("ICE gathering not complete within %v", timeout)
	}
	local := p.pc.LocalDescription()
	log.Printf("local %s:\n%s", local.Type, local.SDP)
	var text bytes.Buffer
	encoder := json.NewEncoder(&text)
	encoder.SetEscapeHTML(false)
	check(encoder.Encode(description{local.Type.String(), local.SDP}), "description json")
	fmt.Println(base64.StdEncoding.EncodeToString(bytes.TrimRight(text.Bytes(), "\n")))
}

func printReport(report map[string]interface{}) {
	text, err := json.Marshal(report)
	check(err, "report json")
	fmt.Println(string(text))
}

func offer(timeout time.Duration) {
	p := newPeer()
	ownChannel(p.pc)
	remote := make(chan *webrtc.DataChannel, 1)
	received := make(chan webrtc.DataChannelMessage, 64)
	p.pc.OnDataChannel(func(dc *webrtc.DataChannel) {
		log.Printf("remote channel %q id %v", dc.Label(), *dc.ID())
		p.mu.Lock()
		p.channels = append(p.channels, infoOf(dc))
		p.mu.Unlock()
		dc.OnMessage(func(message webrtc.DataChannelMessage) {
			select {
			case received <- message:
			default:
			}
		})
		dc.OnOpen(func() {
			select {
			case remote <- dc:
			default:
			}
		})
	})

	input := lines()
	o, err := p.pc.CreateOffer(nil)
	check(err, "create offer")
	p.publish(o, timeout)
	check(p.pc.SetRemoteDescription(readDescription(input, timeout)), "set remote description")

	var dc *webrtc.DataChannel
	select {
	case dc = <-remote:
	case <-time.After(timeout):
		log.Fatalf("the peer's channel did not open within %v", timeout)
	}

	cases := []struct {
		name    string
		payload []byte
	}{
		{"binary", []byte{0, 1, 2, 0xff}},
		{"empty_binary", []byte{}},
		{"mtu_binary", pattern(1200)},
		{"max_binary", pattern(2040)},
	}
	echoed := map[string]bool{}
	for _, c := range cases {
		ok := false
		for try := 0; try < 3 && !ok; try++ { // no retransmissions: a message may be lost
			if err := dc.Send(c.payload); err != nil {
				log.Printf("send %s: %v", c.name, err)
				break
			}
			ok = awaitEcho(received, c.payload, 3*time.Second)
		}
		log.Printf("%s echoed: %v", c.name, ok)
		echoed[c.name] = ok
	}
	// This pion reads no a=max-message-size (it assumes 64 KiB for every
	// peer): a message over the answerer's limit still goes out. The
	// answerer must drop it and carry on; what follows still comes back.
	oversize := pattern(65508)
	oversizeSent := dc.Send(oversize) == nil
	log.Printf("oversize sent: %v", oversizeSent)
	after := pattern(100)
	afterOK := false
	for try := 0; try < 3 && !afterOK; try++ {
		if err := dc.Send(after); err != nil {
			log.Printf("send after_oversize: %v", err)
			break
		}
		afterOK = awaitEcho(received, after, 3*time.Second)
	}
	echoed["after_oversize"] = afterOK
	selected := ""
	if pair, err := p.pc.SCTP().Transport().ICETransport().GetSelectedCandidatePair(); err == nil && pair != nil {
		selected = fmt.Sprintf("%s <-> %s", pair.Local.Address, pair.Remote.Address)
	}
	check(p.pc.Close(), "close")
	p.mu.Lock()
	defer p.mu.Unlock()
	printReport(map[string]interface{}{"remote_channels": p.channels, "echoed": echoed, "states": p.states,
		"selected": selected, "oversize_sent": oversizeSent})
}

func pattern(size int) []byte {
	out := make([]byte, size)
	for i := range out {
		out[i] = byte((size + i) % 251)
	}
	return out
}

// awaitEcho waits for a binary message equal to payload; others (late echoes
// of earlier cases) are skipped.
func awaitEcho(received <-chan webrtc.DataChannelMessage, payload []byte, wait time.Duration) bool {
	deadline := time.After(wait)
	for {
		select {
		case message := <-received:
			if !message.IsString && bytes.Equal(message.Data, payload) {
				return true
			}
			log.Printf("skipped a message of %d bytes (string %v)", len(message.Data), message.IsString)
		case <-deadline:
			return false
		}
	}
}

func answer(timeout, lifetime time.Duration) {
	p := newPeer()
	messages := 0
	echoOn := func(dc *webrtc.DataChannel) {
		dc.OnMessage(func(message webrtc.DataChannelMessage) {
			var err error
			if message.IsString {
				err = dc.SendText(string(message.Data))
			} else {
				err = dc.Send(message.Data)
			}
			if err != nil {
				log.Printf("echo on %v: %v", *dc.ID(), err)
			}
			p.mu.Lock()
			messages++
			p.mu.Unlock()
		})
	}
	p.pc.OnDataChannel(func(dc *webrtc.DataChannel) {
		log.Printf("remote channel %q id %v", dc.Label(), *dc.ID())
		p.mu.Lock()
		p.channels = append(p.channels, infoOf(dc))
		p.mu.Unlock()
		echoOn(dc)
	})

	input := lines()
	check(p.pc.SetRemoteDescription(readDescription(input, timeout)), "set remote description")
	echoOn(ownChannel(p.pc))
	a, err := p.pc.CreateAnswer(nil)
	check(err, "create answer")
	p.publish(a, timeout)

	end := time.After(lifetime)
	for done := false; !done; {
		select {
		case _, ok := <-input: // the harness closes standard input to stop us
			done = !ok
		case <-end:
			done = true
		}
	}
	check(p.pc.Close(), "close")
	p.mu.Lock()
	defer p.mu.Unlock()
	printReport(map[string]interface{}{"remote_channels": p.channels, "messages": messages, "states": p.states})
}

func main() {
	log.SetOutput(os.Stderr)
	log.SetFlags(log.Ltime | log.Lmicroseconds)
	role := flag.String("role", "", "offer or answer")
	timeout := flag.Float64("timeout", 30, "seconds any one step may take")
	lifetime := flag.Float64("lifetime", 120, "seconds the answerer runs at most")
	flag.StringVar(&network, "network", "udp4", "candidate networks: udp4, udp6 or both")
	flag.Parse()
	step := time.Duration(*timeout * float64(time.Second))
	// The whole run is bounded too, whatever step hangs.
	limit := step * 3
	if *role == "answer" {
		limit = time.Duration(*lifetime*float64(time.Second)) + step*2
	}
	time.AfterFunc(limit, func() { log.Fatalf("still running after %v", limit) })
	switch *role {
	case "offer":
		offer(step)
	case "answer":
		answer(step, time.Duration(*lifetime*float64(time.Second)))
	default:
		log.Fatal("--role offer or --role answer")
	}
}
