// The part of the browser side of a device session that every page shares.
// A page names it in a script element whose src is "join.js"; the test
// helper puts this text in its place before the browser gets the page (the
// pages are handed over as text, with no folder to load from). The device
// always makes the offers; this side answers them.

// Answers the device on `pc`: applies each of the device's signals in the
// order they came (a description, answering an offer, or an ICE
// candidate), and hands this side's answers and candidates to send(signal).
// A signal that fails goes to fail(error); the later ones still apply.
// Returns the function that takes one signal of the device.
window.lumoraAnswerer = (pc, send, fail) => {
  let chain = Promise.resolve();
  const apply = async (s) => {
    if (s.sdp) {
      await pc.setRemoteDescription({ type: s.type, sdp: s.sdp });
      if (s.type === 'offer') {
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        send({ type: answer.type, sdp: answer.sdp });
      }
    } else if (s.candidate) {
      await pc.addIceCandidate(s.candidate);
    }
  };
  pc.onicecandidate = (e) => {
    if (e.candidate) send({ type: 'candidate', candidate: e.candidate.toJSON() });
  };
  return (s) => {
    chain = chain.then(() => apply(s)).catch(fail);
  };
};

// Joins `room` with `password` through the signalling service at
// `signalUrl` as the cloud's web client does, and answers the device on
// `pc`: over the signalling socket at first, over the session's control
// channel once the page has handed it over with useControl() and it is
// open. Messages of the signalling service other than signals go to
// onSignalling(message) when given.
window.lumoraJoin = ({ signalUrl, room, password, pc, fail, onSignalling }) => {
  const ws = new WebSocket(signalUrl);
  let control = null;
  const send = (signal) => {
    const message = JSON.stringify({ type: 'signal', signal });
    if (control && control.readyState === 'open') {
      control.send(message);
    } else if (ws.readyState === WebSocket.OPEN) {
      ws.send(message);
    }
  };
  const answer = window.lumoraAnswerer(pc, send, fail);
  ws.onopen = () => ws.send(JSON.stringify({ type: 'join', room, password }));
  ws.onmessage = (m) => {
    const r = JSON.parse(m.data);
    if (r.type === 'signal' && r.signal) {
      answer(r.signal);
    } else if (onSignalling) {
      onSignalling(r);
    }
  };
  return {
    // The signalling socket (the page may watch it close).
    ws,
    // The session's control channel: negotiation goes on over it once open.
    useControl: (channel) => {
      control = channel;
    },
    // Answers the signal of an envelope that came over the control channel;
    // false when the envelope is not a signal.
    takeSignal: (envelope) => {
      if (!envelope || envelope.type !== 'signal' || !envelope.signal) return false;
      answer(envelope.signal);
      return true;
    },
  };
};

// A data-channel message as {binary, text, envelope}: its text whether it
// came as text or as bytes, and its JSON value (null when it is not JSON).
window.lumoraRead = (m) => {
  const binary = typeof m.data !== 'string';
  const text = binary ? new TextDecoder().decode(m.data) : m.data;
  let envelope = null;
  try {
    envelope = JSON.parse(text);
  } catch (err) {
    /* not JSON */
  }
  return { binary, text, envelope };
};
