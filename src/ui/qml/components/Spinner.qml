import QtQuick
import Veltrio

// A small indeterminate spinner: an arc drawn with a 2-pixel stroke that turns.
Item {
    id: root
    property color color: Theme.primary
    property real strokeWidth: 2
    implicitWidth: 18
    implicitHeight: 18

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = root.strokeWidth
            ctx.strokeStyle = root.color
            ctx.lineCap = "round"
            const r = (Math.min(width, height) - root.strokeWidth) / 2
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0; to: 360; duration: 900
            loops: Animation.Infinite
            running: root.visible
        }
    }
}
