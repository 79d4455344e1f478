import QtQuick
import Veltrio

// The chat page's line icons on a 24-unit grid, drawn so they need no image files: send, stop,
// plus, close, pencil, refresh, check, sync, thought, data, folder, image, document, file, stack,
// shield, sparkle, copy, chevronDown, chevronUp, attachment, download, camera, filePlus,
// folderPlus.
Canvas {
    id: icon
    property string name
    property color color: Theme.secondaryText
    property real strokeWidth: 1.8
    implicitWidth: 16
    implicitHeight: 16
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    readonly property var strokes: ({
        "send": "M12 19 L12 5 M6 11 L12 5 L18 11",
        "plus": "M12 5 L12 19 M5 12 L19 12",
        "close": "M7 7 L17 17 M17 7 L7 17",
        "pencil": "M4 20 L8.5 19 L19 8.5 L15.5 5 L5 15.5 Z M13.5 7 L17 10.5",
        "refresh": "M19.5 12 A7.5 7.5 0 1 1 17 6.4 M19 3.5 L19 8 L14.5 8",
        "check": "M5 12.5 L10 17.5 L19 7",
        "sync": "M4.5 11 A7.5 7.5 0 0 1 17.5 6.5 M18 2.8 L18 6.8 L14 6.8 M19.5 13 A7.5 7.5 0 0 1 6.5 17.5 M6 21.2 L6 17.2 L10 17.2",
        "thought": "M9 17 L15 17 M9.8 20.5 L14.2 20.5 M9 17 C9 14.5 6 13 6 9.5 A6 6 0 0 1 18 9.5 C18 13 15 14.5 15 17",
        "data": "M8.5 4 C6.5 4 6.5 5.5 6.5 7.5 L6.5 10 C6.5 11.3 5.8 12 4.5 12 C5.8 12 6.5 12.7 6.5 14 L6.5 16.5 C6.5 18.5 6.5 20 8.5 20 M15.5 4 C17.5 4 17.5 5.5 17.5 7.5 L17.5 10 C17.5 11.3 18.2 12 19.5 12 C18.2 12 17.5 12.7 17.5 14 L17.5 16.5 C17.5 18.5 17.5 20 15.5 20",
        "folder": "M3.5 6.5 L9.5 6.5 L11.5 8.5 L20.5 8.5 L20.5 18.5 L3.5 18.5 Z",
        "folderPlus": "M3.5 6.5 L9.5 6.5 L11.5 8.5 L20.5 8.5 L20.5 18.5 L3.5 18.5 Z M12 11 L12 16 M9.5 13.5 L14.5 13.5",
        "image": "M4 5 L20 5 L20 19 L4 19 Z M4 16 L9 11 L13 15 L15.5 12.5 L20 17 M15.5 8.5 A1.5 1.5 0 1 1 15.49 8.5",
        "document": "M6 3.5 L14 3.5 L18.5 8 L18.5 20.5 L6 20.5 Z M14 3.5 L14 8 L18.5 8 M9 12.5 L15.5 12.5 M9 16 L15.5 16",
        "file": "M6 3.5 L14 3.5 L18.5 8 L18.5 20.5 L6 20.5 Z M14 3.5 L14 8 L18.5 8",
        "filePlus": "M6 3.5 L14 3.5 L18.5 8 L18.5 20.5 L6 20.5 Z M14 3.5 L14 8 L18.5 8 M12.2 11 L12.2 17 M9.2 14 L15.2 14",
        "stack": "M12 3.5 L20.5 8 L12 12.5 L3.5 8 Z M3.5 12 L12 16.5 L20.5 12 M3.5 16 L12 20.5 L20.5 16",
        "shield": "M12 3 L19.5 6 L19.5 11.5 C19.5 16 16.5 19.3 12 21 C7.5 19.3 4.5 16 4.5 11.5 L4.5 6 Z",
        "sparkle": "M12 3.5 L13.7 10.3 L20.5 12 L13.7 13.7 L12 20.5 L10.3 13.7 L3.5 12 L10.3 10.3 Z",
        "copy": "M9 9 L19.5 9 L19.5 19.5 L9 19.5 Z M15 9 L15 4.5 L4.5 4.5 L4.5 15 L9 15",
        "chevronDown": "M7 10 L12 15 L17 10",
        "chevronUp": "M7 14 L12 9 L17 14",
        "attachment": "M20 11.5 L12.3 19.2 A4.6 4.6 0 0 1 5.8 12.7 L13.4 5.1 A3.1 3.1 0 0 1 17.8 9.5 L10.3 17 A1.6 1.6 0 0 1 8 14.7 L15 7.7",
        "download": "M12 4 L12 15 M7.5 10.5 L12 15 L16.5 10.5 M5 19.5 L19 19.5",
        "camera": "M4 8 L8 8 L9.8 5.5 L14.2 5.5 L16 8 L20 8 L20 19 L4 19 Z M15.5 13 A3.5 3.5 0 1 1 15.49 13"
    })

    onPaint: {
        const c = getContext("2d")
        c.reset()
        const s = Math.min(width, height) / 24
        c.translate((width - 24 * s) / 2, (height - 24 * s) / 2)
        c.scale(s, s)
        c.strokeStyle = icon.color
        c.fillStyle = icon.color
        c.lineWidth = icon.strokeWidth / Math.max(s, 0.01)
        c.lineCap = "round"
        c.lineJoin = "round"
        if (icon.name === "stop") {
            c.beginPath()
            c.roundedRect(7, 7, 10, 10, 1.5, 1.5)
            c.fill()
            return
        }
        const d = icon.strokes[icon.name]
        if (d === undefined)
            return
        c.beginPath()
        c.path = d
        c.stroke()
    }
}
