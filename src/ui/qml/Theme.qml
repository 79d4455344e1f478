pragma Singleton
import QtQuick

// The app-wide look: the light scheme seeded with the primary colour, and the shapes every page uses.
QtObject {
    readonly property color primary: "#005F87"
    readonly property color text: "#1F1F1C"
    readonly property color secondaryText: "#5E5E57"
    readonly property color faintText: "#8A8A82"
    readonly property color hairline: "#E7E7E2"
    readonly property color error: "#B42318"
    readonly property color errorContainer: "#FFECEA"
    readonly property color success: "#218A52"
    readonly property color warning: "#B45309"
    readonly property color page: "#FFFFFF"
    readonly property color card: "#FFFFFF"
    // Text and icons on a filled primary or error button.
    readonly property color onAccent: "#FFFFFF"
    readonly property color sidebar: "#F7F7F4"
    // Selected text, in every text that can be selected.
    readonly property color selection: "#BFD9E6"
    // What a modal dialog lays over the window behind it.
    readonly property color scrim: "#4D1F1F1C"

    readonly property int cardRadius: 12
    readonly property int pillRadius: 999
    readonly property int buttonFontSize: 13
    readonly property string fontFamily: Qt.application.font.family

    readonly property int titleSize: 22
    readonly property int headingSize: 16
    readonly property int bodySize: 13
    readonly property int smallSize: 12
    readonly property int themeAnimationMs: 200
}
