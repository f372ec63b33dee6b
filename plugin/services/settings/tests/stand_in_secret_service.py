#!/usr/bin/python3
# A Secret Service for tests: enough of org.freedesktop.secrets for libsecret to store and look
# up passwords in plain form, on whatever session bus DBUS_SESSION_BUS_ADDRESS names.
# Usage: stand_in_secret_service.py <control-dir>
# Items live in <control-dir>/items.json, so a restarted service still has them. Every call first looks for <control-dir>/fail: when it exists it is removed and the call fails
# with a D-Bus error, as a keyring that times out or is still starting does. While
# <control-dir>/delay exists, SearchItems answers only after the seconds it holds, or never when it
# holds "never", as a locked keyring waiting for its unlock prompt does, or, when it holds "hold",
# until the file is removed; each SearchItems call appends "search" to <control-dir>/searches and
# each answer "answer". Prints "ready" once the name is owned.
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
DEFAULT_PATH = "/org/freedesktop/secrets/aliases/default"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"

control_dir = sys.argv[1]
ITEMS_FILE = os.path.join(control_dir, "items.json")


def load_items():
    if not os.path.exists(ITEMS_FILE):
        return {}
    with open(ITEMS_FILE) as f:
        return {p: (attrs, bytes.fromhex(secret)) for p, (attrs, secret) in json.load(f).items()}


def save_items():
    with open(ITEMS_FILE, "w") as f:
        json.dump({p: (attrs, secret.hex()) for p, (attrs, secret) in items.items()}, f)


items = load_items()  # path -> (attributes dict, secret bytes)
held = []  # answers of searches waiting for <control-dir>/delay to go


def release_held():
    if held and read_delay() is None:
        while held:
            held.pop(0)()
    return True


class NoReply(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NoReply"


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


def maybe_fail():
    flag = os.path.join(control_dir, "fail")
    if os.path.exists(flag):
        os.remove(flag)
        raise NoReply("scripted failure")


def read_delay():
    try:
        with open(os.path.join(control_dir, "delay")) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


def matching(attributes):
    return [dbus.ObjectPath(p) for p, (attrs, _) in sorted(items.items())
            if all(attrs.get(k) == v for k, v in attributes.items())]


class Service(dbus.service.Object):
    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        maybe_fail()
        if algorithm != "plain":
            raise NotSupported("only plain")
        return dbus.String("", variant_level=1), dbus.ObjectPath(SERVICE_PATH + "/session/1")

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("reply", "error"))
    def SearchItems(self, attributes, reply, error):
        with open(os.path.join(control_dir, "searches"), "a") as f:
            f.write("search\n")
        try:
            maybe_fail()
        except dbus.DBusException as e:
            error(e)
            return
        found = (dbus.Array(matching(attributes), signature="o"), dbus.Array([], signature="o"))

        def answer():
            with open(os.path.join(control_dir, "searches"), "a") as f:
                f.write("answer\n")
            reply(*found)
            return False

        delay = read_delay()
        if delay is None:
            answer()
        elif delay == "hold":
            held.append(answer)
        elif delay != "never":
            GLib.timeout_add(int(float(delay) * 1000), answer)

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, paths, session):
        maybe_fail()
        out = {}
        for p in paths:
            if str(p) in items:
                out[p] = (session, dbus.ByteArray(b""), dbus.ByteArray(items[str(p)][1]), "text/plain")
        return dbus.Dictionary(out, signature="o(oayays)")

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, paths):
        maybe_fail()
        return dbus.Array(paths, signature="o"), dbus.ObjectPath("/")

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        maybe_fail()
        return dbus.ObjectPath(DEFAULT_PATH if name == "default" else "/")


class Collection(dbus.service.Object):
    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        maybe_fail()
        attrs = {str(k): str(v) for k, v in properties.get("org.freedesktop.Secret.Item.Attributes", {}).items()}
        existing = matching(attrs) if replace else []
        path = str(existing[0]) if existing else "%s/item%d" % (DEFAULT_PATH, len(items) + 1)
        items[path] = (attrs, bytes(secret[2]))
        save_items()
        return dbus.ObjectPath(path), dbus.ObjectPath("/")


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
service = Service(bus, SERVICE_PATH)
collection = Collection(bus, DEFAULT_PATH)
name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
GLib.timeout_add(50, release_held)
print("ready", flush=True)
GLib.MainLoop().run()
