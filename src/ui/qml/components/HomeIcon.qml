import QtQuick
import Veltrio
import Veltrio.Core

// Line icons of the home, guide, settings and sign-in screens, drawn so they need no image files:
// person, chip, globe, chat, phone, laptop, folder, sync, wand, check, bell, key, sparkle, tune,
// eye, eyeOff, google, chevronDown, chevronUp, error, checkCircle.
Canvas {
    id: icon
    property string name
    property color color: Theme.secondaryText
    property real lineWidth: Math.max(1.4, width / 12)
    implicitWidth: 18
    implicitHeight: 18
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
        case "person":
            c.arc(w * 0.5, h * 0.33, w * 0.17, 0, Math.PI * 2)
            c.moveTo(w * 0.16, h * 0.88)
            c.quadraticCurveTo(w * 0.2, h * 0.58, w * 0.5, h * 0.58)
            c.quadraticCurveTo(w * 0.8, h * 0.58, w * 0.84, h * 0.88)
            break
        case "chip":
            c.rect(w * 0.25, h * 0.25, w * 0.5, h * 0.5)
            c.rect(w * 0.4, h * 0.4, w * 0.2, h * 0.2)
            for (let i = 0; i < 3; ++i) {
                const p = 0.35 + i * 0.15
                c.moveTo(w * p, h * 0.1); c.lineTo(w * p, h * 0.25)
                c.moveTo(w * p, h * 0.75); c.lineTo(w * p, h * 0.9)
                c.moveTo(w * 0.1, h * p); c.lineTo(w * 0.25, h * p)
                c.moveTo(w * 0.75, h * p); c.lineTo(w * 0.9, h * p)
            }
            break
        case "globe":
            c.arc(w * 0.5, h * 0.5, w * 0.38, 0, Math.PI * 2)
            c.moveTo(w * 0.12, h * 0.5); c.lineTo(w * 0.88, h * 0.5)
            c.moveTo(w * 0.5, h * 0.12)
            c.quadraticCurveTo(w * 0.25, h * 0.5, w * 0.5, h * 0.88)
            c.quadraticCurveTo(w * 0.75, h * 0.5, w * 0.5, h * 0.12)
            break
        case "chat":
            c.moveTo(w * 0.15, h * 0.2); c.lineTo(w * 0.85, h * 0.2); c.lineTo(w * 0.85, h * 0.68); c.lineTo(w * 0.45, h * 0.68)
            c.lineTo(w * 0.25, h * 0.86); c.lineTo(w * 0.25, h * 0.68); c.lineTo(w * 0.15, h * 0.68); c.closePath()
            break
        case "phone":
            c.rect(w * 0.3, h * 0.1, w * 0.4, h * 0.8)
            c.moveTo(w * 0.45, h * 0.78); c.lineTo(w * 0.55, h * 0.78)
            break
        case "laptop":
            c.rect(w * 0.2, h * 0.22, w * 0.6, h * 0.42)
            c.moveTo(w * 0.08, h * 0.78); c.lineTo(w * 0.92, h * 0.78)
            break
        case "folder":
            c.moveTo(w * 0.1, h * 0.25); c.lineTo(w * 0.4, h * 0.25); c.lineTo(w * 0.5, h * 0.35); c.lineTo(w * 0.9, h * 0.35)
            c.lineTo(w * 0.9, h * 0.82); c.lineTo(w * 0.1, h * 0.82); c.closePath()
            break
        case "sync":
            c.arc(w * 0.5, h * 0.5, w * 0.32, Math.PI * 1.15, Math.PI * 1.95)
            c.moveTo(w * 0.8, h * 0.2); c.lineTo(w * 0.8, h * 0.38); c.lineTo(w * 0.62, h * 0.38)
            c.moveTo(w * 0.5 - w * 0.32 * Math.cos(Math.PI * 0.15), h * 0.5 + h * 0.32 * Math.sin(Math.PI * 0.15))
            c.arc(w * 0.5, h * 0.5, w * 0.32, Math.PI * 0.15, Math.PI * 0.95)
            c.moveTo(w * 0.2, h * 0.8); c.lineTo(w * 0.2, h * 0.62); c.lineTo(w * 0.38, h * 0.62)
            break
        case "wand":
            c.moveTo(w * 0.15, h * 0.85); c.lineTo(w * 0.62, h * 0.38)
            c.moveTo(w * 0.72, h * 0.1); c.lineTo(w * 0.72, h * 0.3)
            c.moveTo(w * 0.62, h * 0.2); c.lineTo(w * 0.82, h * 0.2)
            c.moveTo(w * 0.85, h * 0.45); c.lineTo(w * 0.85, h * 0.57)
            c.moveTo(w * 0.79, h * 0.51); c.lineTo(w * 0.91, h * 0.51)
            break
        case "check":
            c.moveTo(w * 0.2, h * 0.52); c.lineTo(w * 0.42, h * 0.74); c.lineTo(w * 0.82, h * 0.28)
            break
        case "checkCircle":
            c.arc(w * 0.5, h * 0.5, w * 0.4, 0, Math.PI * 2)
            c.moveTo(w * 0.3, h * 0.52); c.lineTo(w * 0.45, h * 0.66); c.lineTo(w * 0.7, h * 0.36)
            break
        case "error":
            c.arc(w * 0.5, h * 0.5, w * 0.4, 0, Math.PI * 2)
            c.moveTo(w * 0.5, h * 0.28); c.lineTo(w * 0.5, h * 0.56)
            c.moveTo(w * 0.5, h * 0.7); c.lineTo(w * 0.5, h * 0.72)
            break
        case "bell":
            c.moveTo(w * 0.2, h * 0.72); c.lineTo(w * 0.8, h * 0.72)
            c.moveTo(w * 0.26, h * 0.72); c.lineTo(w * 0.26, h * 0.45)
            c.quadraticCurveTo(w * 0.26, h * 0.16, w * 0.5, h * 0.16)
            c.quadraticCurveTo(w * 0.74, h * 0.16, w * 0.74, h * 0.45); c.lineTo(w * 0.74, h * 0.72)
            c.moveTo(w * 0.42, h * 0.84); c.lineTo(w * 0.58, h * 0.84)
            break
        case "key":
            c.arc(w * 0.32, h * 0.5, w * 0.16, 0, Math.PI * 2)
            c.moveTo(w * 0.48, h * 0.5); c.lineTo(w * 0.88, h * 0.5)
            c.moveTo(w * 0.74, h * 0.5); c.lineTo(w * 0.74, h * 0.66)
            c.moveTo(w * 0.86, h * 0.5); c.lineTo(w * 0.86, h * 0.62)
            break
        case "sparkle":
            c.moveTo(w * 0.5, h * 0.1); c.quadraticCurveTo(w * 0.55, h * 0.45, w * 0.9, h * 0.5)
            c.quadraticCurveTo(w * 0.55, h * 0.55, w * 0.5, h * 0.9)
            c.quadraticCurveTo(w * 0.45, h * 0.55, w * 0.1, h * 0.5)
            c.quadraticCurveTo(w * 0.45, h * 0.45, w * 0.5, h * 0.1)
            fill = true
            break
        case "tune":
            for (let i = 0; i < 3; ++i) {
                const y = h * (0.25 + i * 0.25)
                const knob = w * [0.65, 0.35, 0.55][i]
                c.moveTo(w * 0.12, y); c.lineTo(w * 0.88, y)
                c.moveTo(knob, y - h * 0.08); c.lineTo(knob, y + h * 0.08)
            }
            break
        case "eye":
        case "eyeOff":
            c.moveTo(w * 0.08, h * 0.5)
            c.quadraticCurveTo(w * 0.5, h * 0.08, w * 0.92, h * 0.5)
            c.quadraticCurveTo(w * 0.5, h * 0.92, w * 0.08, h * 0.5)
            c.moveTo(w * 0.63, h * 0.5)
            c.arc(w * 0.5, h * 0.5, w * 0.13, 0, Math.PI * 2)
            if (icon.name === "eyeOff") {
                c.moveTo(w * 0.15, h * 0.15); c.lineTo(w * 0.85, h * 0.85)
            }
            break
        case "google":
            // A "G": an open ring with its bar.
            c.arc(w * 0.5, h * 0.5, w * 0.36, Math.PI * 0.1, Math.PI * 1.8)
            c.moveTo(w * 0.86, h * 0.5); c.lineTo(w * 0.52, h * 0.5)
            c.moveTo(w * 0.86, h * 0.5); c.lineTo(w * 0.84, h * 0.62)
            break
        case "chevronDown":
            c.moveTo(w * 0.25, h * 0.38); c.lineTo(w * 0.5, h * 0.62); c.lineTo(w * 0.75, h * 0.38)
            break
        case "chevronUp":
            c.moveTo(w * 0.25, h * 0.62); c.lineTo(w * 0.5, h * 0.38); c.lineTo(w * 0.75, h * 0.62)
            break
        }
        if (fill)
            c.fill()
        else
            c.stroke()
    }
}
