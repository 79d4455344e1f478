import QtQuick
import Veltrio

// Line icons of the activity pages (task center, message center, workspace, skills), drawn so they
// need no image files: clock, pause, play, trash, refresh, plus, calendar, shield, bell, folder,
// folderPlus, chat, puzzle, check, circle, search, gear, extension.
Canvas {
    id: icon
    property string name
    property color color: Theme.secondaryText
    property real lineWidth: 1.6
    implicitWidth: 16
    implicitHeight: 16
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        c.reset()
        c.strokeStyle = icon.color
        c.fillStyle = icon.color
        c.lineWidth = icon.lineWidth
        c.lineCap = "round"
        c.lineJoin = "round"
        const w = width, h = height
        let fill = false
        c.beginPath()
        switch (icon.name) {
        case "clock":
            c.arc(w * 0.5, h * 0.5, w * 0.4, 0, Math.PI * 2)
            c.moveTo(w * 0.5, h * 0.25); c.lineTo(w * 0.5, h * 0.5); c.lineTo(w * 0.68, h * 0.62)
            break
        case "pause":
            c.moveTo(w * 0.36, h * 0.22); c.lineTo(w * 0.36, h * 0.78)
            c.moveTo(w * 0.64, h * 0.22); c.lineTo(w * 0.64, h * 0.78)
            break
        case "play":
            c.moveTo(w * 0.3, h * 0.18); c.lineTo(w * 0.82, h * 0.5); c.lineTo(w * 0.3, h * 0.82); c.closePath()
            fill = true
            break
        case "trash":
            c.moveTo(w * 0.15, h * 0.25); c.lineTo(w * 0.85, h * 0.25)
            c.moveTo(w * 0.38, h * 0.25); c.lineTo(w * 0.4, h * 0.12); c.lineTo(w * 0.6, h * 0.12); c.lineTo(w * 0.62, h * 0.25)
            c.moveTo(w * 0.24, h * 0.25); c.lineTo(w * 0.3, h * 0.88); c.lineTo(w * 0.7, h * 0.88); c.lineTo(w * 0.76, h * 0.25)
            c.moveTo(w * 0.44, h * 0.42); c.lineTo(w * 0.44, h * 0.72)
            c.moveTo(w * 0.56, h * 0.42); c.lineTo(w * 0.56, h * 0.72)
            break
        case "refresh":
            c.arc(w * 0.5, h * 0.5, w * 0.33, -Math.PI * 0.35, Math.PI * 1.45)
            c.moveTo(w * 0.83, h * 0.12); c.lineTo(w * 0.8, h * 0.33); c.lineTo(w * 0.6, h * 0.3)
            break
        case "plus":
            c.moveTo(w * 0.5, h * 0.18); c.lineTo(w * 0.5, h * 0.82)
            c.moveTo(w * 0.18, h * 0.5); c.lineTo(w * 0.82, h * 0.5)
            break
        case "calendar":
            c.rect(w * 0.14, h * 0.2, w * 0.72, h * 0.66)
            c.moveTo(w * 0.14, h * 0.4); c.lineTo(w * 0.86, h * 0.4)
            c.moveTo(w * 0.34, h * 0.1); c.lineTo(w * 0.34, h * 0.28)
            c.moveTo(w * 0.66, h * 0.1); c.lineTo(w * 0.66, h * 0.28)
            break
        case "shield":
            c.moveTo(w * 0.5, h * 0.1); c.lineTo(w * 0.84, h * 0.24); c.lineTo(w * 0.8, h * 0.56)
            c.quadraticCurveTo(w * 0.72, h * 0.8, w * 0.5, h * 0.92); c.quadraticCurveTo(w * 0.28, h * 0.8, w * 0.2, h * 0.56)
            c.lineTo(w * 0.16, h * 0.24); c.closePath()
            c.moveTo(w * 0.36, h * 0.5); c.lineTo(w * 0.47, h * 0.62); c.lineTo(w * 0.66, h * 0.4)
            break
        case "bell":
            c.moveTo(w * 0.2, h * 0.72); c.lineTo(w * 0.8, h * 0.72)
            c.moveTo(w * 0.26, h * 0.72); c.lineTo(w * 0.28, h * 0.44)
            c.quadraticCurveTo(w * 0.3, h * 0.16, w * 0.5, h * 0.16); c.quadraticCurveTo(w * 0.7, h * 0.16, w * 0.72, h * 0.44)
            c.lineTo(w * 0.74, h * 0.72)
            c.moveTo(w * 0.42, h * 0.84); c.lineTo(w * 0.58, h * 0.84)
            break
        case "folder":
        case "folderPlus":
            c.moveTo(w * 0.1, h * 0.22); c.lineTo(w * 0.4, h * 0.22); c.lineTo(w * 0.5, h * 0.32); c.lineTo(w * 0.9, h * 0.32)
            c.lineTo(w * 0.9, h * 0.82); c.lineTo(w * 0.1, h * 0.82); c.closePath()
            if (icon.name === "folderPlus") {
                c.moveTo(w * 0.5, h * 0.44); c.lineTo(w * 0.5, h * 0.7)
                c.moveTo(w * 0.37, h * 0.57); c.lineTo(w * 0.63, h * 0.57)
            }
            break
        case "chat":
            c.moveTo(w * 0.14, h * 0.2); c.lineTo(w * 0.86, h * 0.2); c.lineTo(w * 0.86, h * 0.68); c.lineTo(w * 0.46, h * 0.68)
            c.lineTo(w * 0.26, h * 0.86); c.lineTo(w * 0.26, h * 0.68); c.lineTo(w * 0.14, h * 0.68); c.closePath()
            break
        case "puzzle":
        case "extension":
            c.moveTo(w * 0.16, h * 0.3); c.lineTo(w * 0.38, h * 0.3)
            c.arc(w * 0.48, h * 0.24, w * 0.1, Math.PI * 0.8, Math.PI * 0.2, false)
            c.lineTo(w * 0.58, h * 0.3); c.lineTo(w * 0.8, h * 0.3); c.lineTo(w * 0.8, h * 0.48)
            c.arc(w * 0.84, h * 0.58, w * 0.1, Math.PI * 1.3, Math.PI * 0.7, false)
            c.lineTo(w * 0.8, h * 0.86); c.lineTo(w * 0.16, h * 0.86); c.closePath()
            break
        case "check":
            c.moveTo(w * 0.2, h * 0.52); c.lineTo(w * 0.42, h * 0.74); c.lineTo(w * 0.82, h * 0.28)
            break
        case "checkCircle":
            c.arc(w * 0.5, h * 0.5, w * 0.4, 0, Math.PI * 2)
            c.moveTo(w * 0.32, h * 0.52); c.lineTo(w * 0.45, h * 0.65); c.lineTo(w * 0.69, h * 0.38)
            break
        case "circle":
            c.arc(w * 0.5, h * 0.5, w * 0.38, 0, Math.PI * 2)
            break
        case "search":
            c.arc(w * 0.44, h * 0.44, w * 0.28, 0, Math.PI * 2)
            c.moveTo(w * 0.65, h * 0.65); c.lineTo(w * 0.86, h * 0.86)
            break
        case "gear":
            c.arc(w * 0.5, h * 0.5, w * 0.16, 0, Math.PI * 2)
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4
                c.moveTo(w * 0.5 + Math.cos(a) * w * 0.28, h * 0.5 + Math.sin(a) * h * 0.28)
                c.lineTo(w * 0.5 + Math.cos(a) * w * 0.42, h * 0.5 + Math.sin(a) * h * 0.42)
            }
            break
        }
        if (fill)
            c.fill()
        else
            c.stroke()
    }
}
