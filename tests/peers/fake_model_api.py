#!/usr/bin/env python3
"""A loopback stand-in for the model services the agent CLIs talk to.

Usage: fake_model_api.py SCENARIO LOGFILE
Listens on 127.0.0.1 on a free port and prints the port on the first line of
standard output. Every request is appended to LOGFILE as one JSON line:
{"method", "path", "headers" (lower-case names), "body" (parsed JSON, else text)}.

SCENARIO is a JSON file: {"replies": [REPLY, ...], "default": REPLY}. Each
model request takes the first unused reply whose conditions hold; when none
does, it gets "default" (a short text reply unless given). A REPLY:
  {"match": "text"}          only for a request whose raw body contains the text
  {"path": "/v1/messages"}   only for a request to that path (query left out)
  {"needs_tools": true}      only for a request that offers tools (an agent's
                             main loop, not its side requests such as titles)
  {"status": 529, "error": {...}}   answers with that status and error body
  {"raw": "text", "status": N, "headers": {...}}   answers that body as it
                             stands (status 200 unless given) with those
                             headers; "headers" alone answers an empty body
  {"hold_until": "/some/file"}   answers only once that file exists
  {"hang": true}             sends the head of the stream and then nothing,
                             until the client goes away
  {"delay_ms": N}            pause between two streamed events
  {"blocks": [BLOCK, ...], "usage": {"input_tokens": N, "output_tokens": N}}
A BLOCK is one of
  {"thinking": "text"}  {"text": "text"}  {"tool_use": {"name", "input", "id"}}
with an optional "pieces": N, the number of deltas the text or the tool's input
JSON is cut into (1 when absent).

Each reply is rendered in the protocol of the path that asked for it:
  POST .../v1/messages             Anthropic messages (stream or whole)
  POST .../v1/messages/count_tokens
  POST .../responses               OpenAI responses (stream or whole)
  POST .../chat/completions        OpenAI chat completions (stream or whole)
  GET  .../models                  a one-model list
Anything else answers 404 with a JSON error, and is logged like the rest.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCENARIO = {}
LOG_PATH = ""
LOCK = threading.Lock()
USED = set()
COUNTER = [0]


def next_id():
    with LOCK:
        COUNTER[0] += 1
        return COUNTER[0]


def pieces_of(text, count):
    count = max(1, int(count or 1))
    if count == 1 or len(text) <= 1:
        return [text]
    size = -(-len(text) // count)
    return [text[i:i + size] for i in range(0, len(text), size)]


def choose_reply(raw, body, path):
    offers_tools = isinstance(body, dict) and bool(body.get("tools"))
    with LOCK:
        for i, reply in enumerate(SCENARIO.get("replies", [])):
            if i in USED:
                continue
            if "match" in reply and reply["match"] not in raw:
                continue
            if "path" in reply and reply["path"] != path:
                continue
            if reply.get("needs_tools") and not offers_tools:
                continue
            USED.add(i)
            return reply
    return SCENARIO.get("default") or {"blocks": [{"text": "ok"}], "usage": {"input_tokens": 10, "output_tokens": 1}}


def usage_of(reply):
    u = reply.get("usage") or {}
    return int(u.get("input_tokens", 10)), int(u.get("output_tokens", 5))


def tool_id(block, n):
    return block["tool_use"].get("id") or "toolu_fake_%d" % n


# ---- Anthropic messages ----------------------------------------------------

def anthropic_events(reply, model):
    n = next_id()
    inp, out = usage_of(reply)
    yield "message_start", {"type": "message_start", "message": {
        "id": "msg_fake_%d" % n, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": inp, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                  "output_tokens": 1}}}
    if reply.get("hang"):
        return
    stop = "end_turn"
    for index, block in enumerate(reply.get("blocks", [])):
        if "thinking" in block:
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": {"type": "thinking", "thinking": "", "signature": ""}}
            for piece in pieces_of(block["thinking"], block.get("pieces")):
                yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                              "delta": {"type": "thinking_delta", "thinking": piece}}
            yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                          "delta": {"type": "signature_delta", "signature": "c2lnbmF0dXJl"}}
        elif "text" in block:
            yield "content_block_start", {"type": "content_block_start", "index": index,
                                          "content_block": {"type": "text", "text": ""}}
            for piece in pieces_of(block["text"], block.get("pieces")):
                yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                              "delta": {"type": "text_delta", "text": piece}}
        elif "tool_use" in block:
            stop = "tool_use"
            tool = block["tool_use"]
            yield "content_block_start", {"type": "content_block_start", "index": index, "content_block": {
                "type": "tool_use", "id": tool_id(block, n), "name": tool["name"], "input": {}}}
            for piece in pieces_of(json.dumps(tool.get("input", {})), block.get("pieces")):
                yield "content_block_delta", {"type": "content_block_delta", "index": index,
                                              "delta": {"type": "input_json_delta", "partial_json": piece}}
        yield "content_block_stop", {"type": "content_block_stop", "index": index}
    yield "message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": out}}
    yield "message_stop", {"type": "message_stop"}


def anthropic_whole(reply, model):
    n = next_id()
    inp, out = usage_of(reply)
    content, stop = [], "end_turn"
    for block in reply.get("blocks", []):
        if "thinking" in block:
            content.append({"type": "thinking", "thinking": block["thinking"], "signature": "c2lnbmF0dXJl"})
        elif "text" in block:
            content.append({"type": "text", "text": block["text"]})
        elif "tool_use" in block:
            stop = "tool_use"
            content.append({"type": "tool_use", "id": tool_id(block, n), "name": block["tool_use"]["name"],
                            "input": block["tool_use"].get("input", {})})
    return {"id": "msg_fake_%d" % n, "type": "message", "role": "assistant", "model": model, "content": content,
            "stop_reason": stop, "stop_sequence": None,
            "usage": {"input_tokens": inp, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                      "output_tokens": out}}


# ---- OpenAI responses ------------------------------------------------------

def responses_events(reply, model):
    n = next_id()
    inp, out = usage_of(reply)
    rid = "resp_fake_%d" % n
    head = {"id": rid, "object": "response", "created_at": int(time.time()), "status": "in_progress",
            "model": model, "output": []}
    yield "response.created", {"type": "response.created", "response": head}
    if reply.get("hang"):
        return
    yield "response.in_progress", {"type": "response.in_progress", "response": head}
    output = []
    for index, block in enumerate(reply.get("blocks", [])):
        if "thinking" in block:
            iid = "rs_fake_%d_%d" % (n, index)
            yield "response.output_item.added", {"type": "response.output_item.added", "output_index": index,
                                                 "item": {"type": "reasoning", "id": iid, "summary": []}}
            yield "response.reasoning_summary_part.added", {
                "type": "response.reasoning_summary_part.added", "item_id": iid, "output_index": index,
                "summary_index": 0, "part": {"type": "summary_text", "text": ""}}
            for piece in pieces_of(block["thinking"], block.get("pieces")):
                yield "response.reasoning_summary_text.delta", {
                    "type": "response.reasoning_summary_text.delta", "item_id": iid, "output_index": index,
                    "summary_index": 0, "delta": piece}
            yield "response.reasoning_summary_text.done", {
                "type": "response.reasoning_summary_text.done", "item_id": iid, "output_index": index,
                "summary_index": 0, "text": block["thinking"]}
            item = {"type": "reasoning", "id": iid, "summary": [{"type": "summary_text", "text": block["thinking"]}]}
        elif "text" in block:
            iid = "msg_fake_%d_%d" % (n, index)
            yield "response.output_item.added", {"type": "response.output_item.added", "output_index": index, "item": {
                "type": "message", "id": iid, "role": "assistant", "status": "in_progress", "content": []}}
            yield "response.content_part.added", {
                "type": "response.content_part.added", "item_id": iid, "output_index": index, "content_index": 0,
                "part": {"type": "output_text", "text": "", "annotations": []}}
            for piece in pieces_of(block["text"], block.get("pieces")):
                yield "response.output_text.delta", {"type": "response.output_text.delta", "item_id": iid,
                                                     "output_index": index, "content_index": 0, "delta": piece}
            yield "response.output_text.done", {"type": "response.output_text.done", "item_id": iid,
                                                "output_index": index, "content_index": 0, "text": block["text"]}
            item = {"type": "message", "id": iid, "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": block["text"], "annotations": []}]}
        elif "tool_use" in block:
            tool = block["tool_use"]
            iid = "fc_fake_%d_%d" % (n, index)
            call_id = tool.get("id") or "call_fake_%d_%d" % (n, index)
            args = json.dumps(tool.get("input", {}))
            yield "response.output_item.added", {"type": "response.output_item.added", "output_index": index, "item": {
                "type": "function_call", "id": iid, "call_id": call_id, "name": tool["name"], "arguments": "",
                "status": "in_progress"}}
            for piece in pieces_of(args, block.get("pieces")):
                yield "response.function_call_arguments.delta", {
                    "type": "response.function_call_arguments.delta", "item_id": iid, "output_index": index,
                    "delta": piece}
            yield "response.function_call_arguments.done", {
                "type": "response.function_call_arguments.done", "item_id": iid, "output_index": index,
                "arguments": args}
            item = {"type": "function_call", "id": iid, "call_id": call_id, "name": tool["name"], "arguments": args,
                    "status": "completed"}
        else:
            continue
        output.append(item)
        yield "response.output_item.done", {"type": "response.output_item.done", "output_index": index, "item": item}
    done = dict(head, status="completed", output=output, usage={
        "input_tokens": inp, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": out,
        "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": inp + out})
    yield "response.completed", {"type": "response.completed", "response": done}


# ---- OpenAI chat completions -----------------------------------------------

def chat_chunks(reply, model):
    n = next_id()
    inp, out = usage_of(reply)
    base = {"id": "chatcmpl-fake-%d" % n, "object": "chat.completion.chunk", "created": int(time.time()),
            "model": model}

    def chunk(delta, finish=None):
        return dict(base, choices=[{"index": 0, "delta": delta, "finish_reason": finish}])

    yield None, chunk({"role": "assistant", "content": ""})
    if reply.get("hang"):
        return
    finish, calls = "stop", 0
    for block in reply.get("blocks", []):
        if "thinking" in block:
            for piece in pieces_of(block["thinking"], block.get("pieces")):
                yield None, chunk({"reasoning_content": piece})
        elif "text" in block:
            for piece in pieces_of(block["text"], block.get("pieces")):
                yield None, chunk({"content": piece})
        elif "tool_use" in block:
            finish = "tool_calls"
            tool = block["tool_use"]
            call_id = tool.get("id") or "call_fake_%d_%d" % (n, calls)
            yield None, chunk({"tool_calls": [{"index": calls, "id": call_id, "type": "function",
                                               "function": {"name": tool["name"], "arguments": ""}}]})
            for piece in pieces_of(json.dumps(tool.get("input", {})), block.get("pieces")):
                yield None, chunk({"tool_calls": [{"index": calls, "function": {"arguments": piece}}]})
            calls += 1
    yield None, chunk({}, finish)
    yield None, dict(base, choices=[], usage={"prompt_tokens": inp, "completion_tokens": out,
                                              "total_tokens": inp + out})


def chat_whole(reply, model):
    n = next_id()
    inp, out = usage_of(reply)
    message, finish = {"role": "assistant", "content": ""}, "stop"
    for block in reply.get("blocks", []):
        if "thinking" in block:
            message["reasoning_content"] = message.get("reasoning_content", "") + block["thinking"]
        elif "text" in block:
            message["content"] += block["text"]
        elif "tool_use" in block:
            finish = "tool_calls"
            tool = block["tool_use"]
            message.setdefault("tool_calls", []).append({
                "id": tool.get("id") or "call_fake_%d_%d" % (n, len(message.get("tool_calls", []))),
                "type": "function", "function": {"name": tool["name"], "arguments": json.dumps(tool.get("input", {}))}})
    return {"id": "chatcmpl-fake-%d" % n, "object": "chat.completion", "created": int(time.time()), "model": model,
            "choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": {"prompt_tokens": inp, "completion_tokens": out, "total_tokens": inp + out}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def log_request_entry(self, raw):
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw
        entry = {"method": self.command, "path": self.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        with LOCK, open(LOG_PATH, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
        return body

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_raw(self, status, text, headers):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def send_stream(self, events, reply, named):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        delay = reply.get("delay_ms", 0) / 1000.0
        try:
            for name, data in events:
                text = ("event: %s\n" % name if named and name else "") + "data: %s\n\n" % json.dumps(data)
                self.wfile.write(text.encode())
                self.wfile.flush()
                if delay:
                    time.sleep(delay)
            if reply.get("hang"):
                # Nothing more until the client gives up on the stream.
                while self.rfile.read(1):
                    pass
                return
            if not named:
                self.wfile.write(b"data: [DONE]\n\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        self.log_request_entry("")
        path = self.path.split("?")[0]
        if path.endswith("/models"):
            model = SCENARIO.get("model", "fake-model")
            self.send_json(200, {"object": "list", "data": [{"id": model, "object": "model", "type": "model",
                                                             "display_name": model, "created": 0,
                                                             "owned_by": "fake"}]})
        else:
            self.send_json(404, {"error": {"type": "not_found", "message": "no such path: " + path}})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        body = self.log_request_entry(raw)
        path = self.path.split("?")[0]
        body = body if isinstance(body, dict) else {}
        model = body.get("model") or SCENARIO.get("model", "fake-model")
        stream = bool(body.get("stream"))
        if path.endswith("/messages/count_tokens"):
            self.send_json(200, {"input_tokens": 10})
            return
        if not (path.endswith("/messages") or path.endswith("/responses") or path.endswith("/chat/completions")):
            self.send_json(404, {"error": {"type": "not_found", "message": "no such path: " + path}})
            return
        reply = choose_reply(raw, body, path)
        if reply.get("hold_until"):
            while not os.path.exists(reply["hold_until"]):
                time.sleep(0.02)
        if "raw" in reply or "headers" in reply:
            self.send_raw(reply.get("status", 200), reply.get("raw", ""), reply.get("headers") or {})
            return
        if "status" in reply:
            self.send_json(reply["status"], reply.get("error") or {
                "type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})
            return
        if path.endswith("/messages"):
            if stream:
                self.send_stream(anthropic_events(reply, model), reply, True)
            else:
                self.send_json(200, anthropic_whole(reply, model))
        elif path.endswith("/responses"):
            if stream:
                self.send_stream(responses_events(reply, model), reply, True)
            else:
                events = list(responses_events(reply, model))
                self.send_json(200, events[-1][1]["response"])
        else:
            if stream:
                self.send_stream(chat_chunks(reply, model), reply, False)
            else:
                self.send_json(200, chat_whole(reply, model))


def main():
    global SCENARIO, LOG_PATH
    with open(sys.argv[1], encoding="utf-8") as f:
        SCENARIO = json.load(f)
    LOG_PATH = sys.argv[2]
    open(LOG_PATH, "a").close()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
