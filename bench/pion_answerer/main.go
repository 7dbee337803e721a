// pion_answerer: the benchmark's tunnel answerer on pion (Go), built the way
// grenlow works so that the two can be compared on the same path. It reads a
// non-trickle offer (one line, base64 of {"type","sdp"}) from standard input,
// answers on standard output once ICE gathering is complete, opens its own
// channel "data" (unordered, maxRetransmits 0, protocol "raw"), connects a UDP
// socket to --target and forwards each datagram as one binary message on that
// channel and each message from the peer (on any channel) as one datagram.
//
// Under overload a datagram is dropped when more than --buffered bytes wait
// in the channel's send buffer, so queued data stays bounded as in grenlow.
// It runs until standard input closes or --lifetime passes.
package main

import (
	"bufio"
	"bytes"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"log"
	"net"
	"os"
	"time"

	"github.com/pion/ice/v2"
	"github.com/pion/webrtc/v3"
)

type description struct {
	Type string `json:"type"`
	SDP  string `json:"sdp"`
}

func check(err error, what string) {
	if err != nil {
		log.Fatalf("%s: %v", what, err)
	}
}

func readOffer(input *bufio.Scanner, timeout time.Duration) webrtc.SessionDescription {
	line := make(chan string, 1)
	go func() {
		if input.Scan() {
			line <- input.Text()
		}
		close(line)
	}()
	select {
	case text, ok := <-line:
		if !ok {
			log.Fatal("standard input closed before the offer")
		}
		raw, err := base64.StdEncoding.DecodeString(text)
		check(err, "offer base64")
		var d description
		check(json.Unmarshal(raw, &d), "offer json")
		return webrtc.SessionDescription{Type: webrtc.NewSDPType(d.Type), SDP: d.SDP}
	case <-time.After(timeout):
		log.Fatalf("no offer within %v", timeout)
	}
	panic("unreachable")
}

func main() {
	log.SetOutput(os.Stderr)
	log.SetFlags(log.Ltime | log.Lmicroseconds)
	target := flag.String("target", "", "HOST:PORT of the local UDP service")
	timeout := flag.Float64("timeout", 30, "seconds the offer and ICE gathering may take")
	lifetime := flag.Float64("lifetime", 3600, "seconds to run at most")
	buffered := flag.Uint64("buffered", 1<<20, "drop a datagram while more bytes than this wait to be sent")
	flag.Parse()
	if *target == "" {
		log.Fatal("--target HOST:PORT is required")
	}
	step := time.Duration(*timeout * float64(time.Second))
	limit := time.Duration(*lifetime * float64(time.Second))
	time.AfterFunc(limit+2*step, func() { log.Fatalf("still running after %v", limit+2*step) })

	address, err := net.ResolveUDPAddr("udp4", *target)
	check(err, "--target")
	conn, err := net.DialUDP("udp4", nil, address)
	check(err, "UDP socket")
	check(conn.SetReadBuffer(4<<20), "UDP receive buffer")
	check(conn.SetWriteBuffer(4<<20), "UDP send buffer")

	var settings webrtc.SettingEngine
	settings.SetNetworkTypes([]webrtc.NetworkType{webrtc.NetworkTypeUDP4})
	settings.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	api := webrtc.NewAPI(webrtc.WithSettingEngine(settings))
	pc, err := api.NewPeerConnection(webrtc.Configuration{})
	check(err, "new peer connection")
	pc.OnConnectionStateChange(func(state webrtc.PeerConnectionState) {
		log.Printf("connection state %s", state)
	})

	toService := func(message webrtc.DataChannelMessage) {
		if _, err := conn.Write(message.Data); err != nil {
			log.Printf("UDP write: %v", err)
		}
	}
	pc.OnDataChannel(func(dc *webrtc.DataChannel) {
		log.Printf("peer's channel %q", dc.Label())
		dc.OnMessage(toService)
	})

	input := bufio.NewScanner(os.Stdin)
	input.Buffer(make([]byte, 1<<16), 1<<20)
	check(pc.SetRemoteDescription(readOffer(input, step)), "set remote description")

	ordered := false
	retransmits := uint16(0)
	protocol := "raw"
	own, err := pc.CreateDataChannel("data", &webrtc.DataChannelInit{
		Ordered: &ordered, MaxRetransmits: &retransmits, Protocol: &protocol})
	check(err, "create data channel")
	own.OnMessage(toService)
	own.OnOpen(func() {
		log.Printf("own channel open")
		go func() {
			buffer := make([]byte, 65536)
			for {
				n, err := conn.Read(buffer)
				if err != nil {
					log.Printf("UDP read: %v", err)
					return
				}
				if own.BufferedAmount() > *buffered {
					continue
				}
				if err := own.Send(buffer[:n]); err != nil {
					log.Printf("send: %v", err)
				}
			}
		}()
	})

	answer, err := pc.CreateAnswer(nil)
	check(err, "create answer")
	gathered := webrtc.GatheringCompletePromise(pc)
	check(pc.SetLocalDescription(answer), "set local description")
	select {
	case <-gathered:
	case <-time.After(step):
		log.Fatalf("ICE gathering not complete within %v", step)
	}
	local := pc.LocalDescription()
	var text bytes.Buffer
	encoder := json.NewEncoder(&text)
	encoder.SetEscapeHTML(false)
	check(encoder.Encode(description{local.Type.String(), local.SDP}), "answer json")
	fmt.Println(base64.StdEncoding.EncodeToString(bytes.TrimRight(text.Bytes(), "\n")))

	ended := make(chan struct{})
	go func() {
		for input.Scan() {
		}
		close(ended)
	}()
	select {
	case <-ended:
	case <-time.After(limit):
	}
	check(pc.Close(), "close")
}
