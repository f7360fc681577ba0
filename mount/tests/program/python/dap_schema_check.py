"""Every DAP message a client received, checked against the protocol's JSON
schema: a response against `<Command>Response` (`ErrorResponse` when it
failed), an event against `<Event>Event`, the generic `Response` or `Event`
where the protocol has no definition of its own for it.

Arguments: the schema file, the file of messages (one JSON object a line).
Prints "<n> passed, <m> failed"; status 0 only when all passed.
"""
import json
import sys

import jsonschema


def definition_for(message, definitions):
    def named(text, suffix):
        name = text[:1].upper() + text[1:] + suffix
        return name if name in definitions else suffix

    if message.get("type") == "response":
        if not message.get("success"):
            return "ErrorResponse"
        return named(message.get("command", ""), "Response")
    if message.get("type") == "event":
        return named(message.get("event", ""), "Event")
    return "ProtocolMessage"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    definitions = schema["definitions"]
    passed = failed = 0
    with open(sys.argv[2], encoding="utf-8") as f:
        messages = [json.loads(line) for line in f if line.strip()]
    for message in messages:
        name = definition_for(message, definitions)
        validator = jsonschema.Draft7Validator({"$ref": "#/definitions/" + name, "definitions": definitions})
        errors = sorted(validator.iter_errors(message), key=lambda e: list(e.path))
        if errors:
            failed += 1
            for error in errors:
                print(f"FAIL: {name} seq {message.get('seq')}: {error.message} at {list(error.path)}")
        else:
            passed += 1
    if not messages:
        failed += 1
        print("FAIL: no messages were received")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
